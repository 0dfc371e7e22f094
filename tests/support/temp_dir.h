// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// Points the process's temporary folder (TMPDIR; TMP and TEMP on Windows),
// where an agent stages the documents it prints, at a fresh folder for the
// object's life, then puts the old setting back and removes the folder with
// whatever was left in it. A test then sees what was staged, and leaves
// nothing in the machine's temporary folder. Make it before the threads
// that read the environment start, and let them end before it goes.
class StagingDir {
 public:
  StagingDir() {
    for (const char* name : kVars) {
      old_.push_back(base::Getenv(name));
      set(name, dir_.path());
    }
  }
  ~StagingDir() {
    for (size_t i = 0; i < old_.size(); ++i) set(kVars[i], old_[i].value_or(""));
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;

  const std::string& Path() const { return dir_.path(); }
  // The names in the folder.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::u8path(dir_.path()))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

 private:
#ifdef _WIN32
  static constexpr const char* kVars[] = {"TMP", "TEMP"};
  // The C runtime passes the change on to the process's environment, which
  // GetTempPathW reads; an empty value removes the variable.
  static void set(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
  }
#else
  static constexpr const char* kVars[] = {"TMPDIR"};
  static void set(const char* name, const std::string& value) {
    if (value.empty()) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value.c_str(), 1);
    }
  }
#endif
  TempDir dir_;  // made in the temporary folder as it was
  std::vector<std::optional<std::string>> old_;
};

}  // namespace qb::testing
