// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/file.h"

namespace qb::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = base::JoinPath(base::TempDir(),
                           "qbtest-" + std::to_string(stamp) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(std::filesystem::u8path(path_));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::u8path(path_), ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return base::JoinPath(path_, name); }

 private:
  std::string path_;
};

}  // namespace qb::testing
