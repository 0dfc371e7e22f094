// Files and folders by UTF-8 path on every platform. Errors read like
// "open <path>: <reason>" and carry the OS error code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::base {

Result<std::string> ReadFile(const std::string& path);
// Creates the file with `mode` (POSIX permission bits) or truncates it.
Error WriteFile(const std::string& path, std::string_view data, int mode);
// Creates `path` and any missing parents with `mode`; an existing folder is fine.
Error MkdirAll(const std::string& path, int mode);
Error RemoveFile(const std::string& path);
// A file this process created new (never one that existed before), open for
// writing. Closed when destroyed; removing it is the owner's business.
class NewFile {
 public:
  // Creates "<dir>/<prefix><random digits>" exclusively, readable by the user only.
  static Result<std::unique_ptr<NewFile>> CreateTemp(const std::string& dir,
                                                     const std::string& prefix);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const std::string& Path() const { return path_; }
  Error Write(std::string_view data);
  Error Close();

  NewFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}

 private:
  std::string path_;
  intptr_t handle_;  // fd or HANDLE; -1 once closed
};

// The size of a file, or nothing when it does not exist or cannot be read.
std::optional<int64_t> FileSize(const std::string& path);

// Everything before the last separator ("." when there is none).
std::string DirName(const std::string& path);
// `dir` and `name` joined by the platform's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

// An environment variable, or nothing when it is not set.
std::optional<std::string> Getenv(const std::string& name);

// The machine's host name, or empty when it cannot be read.
std::string Hostname();

// The folder for temporary files.
std::string TempDir();

}  // namespace qb::base
