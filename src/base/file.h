// Files and folders by UTF-8 path on every platform. Errors read like
// "open <path>: <reason>" and carry the OS error code.
//
// A `mode` is POSIX permission bits. Windows has no modes; there a mode with
// no bits for group and others (0600, 0700) makes the file or folder private
// (the ACL MakePrivate sets) and any other mode leaves the ACL inherited from
// the parent folder.
#pragma once

#include <chrono>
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
// Creates `path` and any missing parents with `mode`; an existing folder is
// fine and keeps its mode.
Error MkdirAll(const std::string& path, int mode);
// Limits the existing file or folder at `path` to the calling user. POSIX: its
// mode becomes 0600 (a file) or 0700 (a folder); a symbolic link is refused,
// not followed. Windows: its ACL, inherited no more, grants full control to
// the user, SYSTEM and the Administrators and nobody else; a folder hands that
// ACL down to what is created in it.
Error MakePrivate(const std::string& path);
Error RemoveFile(const std::string& path);
// Moves the file `from` to `to`, replacing a file already there.
Error RenameFile(const std::string& from, const std::string& to);
// A file this process created new (never one that existed before), open for
// writing. Removing it is the owner's business.
//
// The file shows it is in use for as long as this object lives, also after
// Close(), so that RemoveStaleTempFiles run by another process leaves it
// alone. POSIX: an flock(LOCK_EX) held on a read-only descriptor of it (a file
// system without flock leaves the sweep unable to lock it too, so it stays).
// Windows: a read handle that does not share delete, so deleting or renaming
// it by path fails with a sharing violation. Reading it by path with ReadFile
// works throughout. Once the object is destroyed the owner can remove it.
class NewFile {
 public:
  // Creates "<dir>/<prefix><random digits>" exclusively, readable by the user
  // only, and marks it in use before returning.
  static Result<std::unique_ptr<NewFile>> CreateTemp(const std::string& dir,
                                                     const std::string& prefix);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  const std::string& Path() const { return path_; }
  Error Write(std::string_view data);
  // Closes the file for writing, so that what was written is complete for
  // anyone who opens it by path; reports a write the disk could not keep. The
  // file stays marked in use until the object is destroyed.
  Error Close();

  NewFile(std::string path, intptr_t handle, intptr_t inUseHandle)
      : path_(std::move(path)), handle_(handle), inUseHandle_(inUseHandle) {}

 private:
  std::string path_;
  intptr_t handle_;       // fd or HANDLE for writing; -1 once closed
  intptr_t inUseHandle_;  // fd or HANDLE that marks the file in use
};

// Removes the files that processes which ended without cleaning up left of
// NewFile::CreateTemp(dir, prefix): every entry directly in `dir` whose name
// starts with `prefix` and that is
//   - a regular file: links are never followed nor removed, folders are
//     never entered nor removed;
//   - the calling user's: on POSIX owned by the effective user; on Windows
//     not checked, as the user's temporary folder is private to the user;
//   - not in use: no NewFile (in any process) holds it; on POSIX no flock on
//     it, on Windows no open handle that refuses to share delete;
//   - last modified at least `minAge` ago, which covers a file another
//     process has just created and not yet marked in use.
// Returns how many files were removed. A file that cannot be inspected or
// removed is skipped; the call fails only when `dir` cannot be read.
Result<int> RemoveStaleTempFiles(const std::string& dir, const std::string& prefix,
                                 std::chrono::seconds minAge);

// A file open for appending, created when missing. Its mode is `mode` once
// Open returns, also when the file existed with another (it fails when the
// mode cannot be set). Append, Sync and Size may be called from several
// threads; each Append lands whole at the end of the file. Closed by Close or
// when destroyed.
class AppendFile {
 public:
  static Result<std::unique_ptr<AppendFile>> Open(const std::string& path, int mode);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  const std::string& Path() const { return path_; }
  Error Append(std::string_view data);
  // Returns once what was appended before the call is on the disk.
  Error Sync();
  // The file's size now, appends of other writers included.
  Result<int64_t> Size() const;
  // Closes the file and reports a write the disk could not keep; every call
  // after it fails. Not to be called while another call is running.
  Error Close();

  AppendFile(std::string path, intptr_t handle) : path_(std::move(path)), handle_(handle) {}

 private:
  std::string path_;
  intptr_t handle_;  // fd or HANDLE; -1 once closed
};

// A file read piece by piece at any offset, so that a large one is never
// held whole in memory. ReadAt may be called from several threads. Closed
// when destroyed.
class InputFile {
 public:
  static Result<std::unique_ptr<InputFile>> Open(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  const std::string& Path() const { return path_; }
  // The file's size when it was opened.
  int64_t Size() const { return size_; }
  // Reads up to `n` bytes at `offset` into `out`; 0 at the end of the file.
  Result<size_t> ReadAt(int64_t offset, char* out, size_t n) const;

  InputFile(std::string path, intptr_t handle, int64_t size)
      : path_(std::move(path)), handle_(handle), size_(size) {}

 private:
  std::string path_;
  intptr_t handle_;  // fd or HANDLE
  int64_t size_;
};

// Replaces `path` with `data` in one step: a crash or a full disk leaves
// either the old file or the new one, never a mix. The new file has `mode`
// whatever the umask, and it is on the disk when this returns. The data goes
// first to a file of an unpredictable name beside `path`
// ("<path>.tmp-<random digits>"), created exclusively and never through a
// symbolic link, which is removed again when any step fails. A symbolic link
// at `path` is itself replaced, not followed. Windows: a file another program
// holds open without sharing deletion (antivirus, an indexer, a backup) is
// waited for, up to 5 s, before the replace fails saying so; so is RenameFile.
Error WriteFileAtomically(const std::string& path, std::string_view data, int mode);

// The size of a file, or nothing when it does not exist or cannot be read.
std::optional<int64_t> FileSize(const std::string& path);

// Ten decimal digits drawn from the system's random source on every call: the
// unique part of temporary names, so that names seen tell nothing of the next.
std::string RandomNameDigits();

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
