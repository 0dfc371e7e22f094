// A logger whose lines a test can read and wait for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

namespace qb::testing {

class LogCapture {
 public:
  LogCapture()
      : logger_(base::Logger::New([this](std::string_view line) {
          std::lock_guard<std::mutex> lock(mu_);
          lines_.emplace_back(line);
          cv_.notify_all();
        })) {}

  const base::LoggerPtr& Logger() const { return logger_; }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Lines holding `needle`.
  std::vector<std::string> Matching(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  // Waits until a line holds `needle`; returns it, or "" after `limit`.
  std::string WaitFor(const std::string& needle,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mu_);
    std::string found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& l : lines_) {
        if (l.find(needle) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  base::LoggerPtr logger_;
};

}  // namespace qb::testing
