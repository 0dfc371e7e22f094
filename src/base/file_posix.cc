#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/scope.h"

namespace qb::base {

namespace {
// Gives the open file exactly `mode`: creation masks it with the umask, and
// an existing file may have been left looser.
Error setMode(int fd, const std::string& path, int mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat " + path, errno);
  if (static_cast<int>(st.st_mode & 07777) == mode) return Error();
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return Error::FromErrno("chmod " + path, errno);
  return Error();
}
}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::FromErrno("read " + path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error WriteFile(const std::string& path, std::string_view data, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error::FromErrno("write " + path, e);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return Error::FromErrno("close " + path, errno);
  return Error();
}

namespace {
Error writeAllTo(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write " + path, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}
}  // namespace

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  auto file = std::make_unique<AppendFile>(path, fd);
  if (Error err = setMode(fd, path, mode)) return err;
  return file;
}

AppendFile::~AppendFile() {
  // An owner that needs to know whether the bytes landed calls Close() itself.
  (void)Close();
}

Error AppendFile::Append(std::string_view data) {
  if (handle_ < 0) return Error::New("write " + path_ + ": file already closed");
  return writeAllTo(static_cast<int>(handle_), path_, data);
}

Error AppendFile::Sync() {
  if (handle_ < 0) return Error::New("sync " + path_ + ": file already closed");
  if (::fdatasync(static_cast<int>(handle_)) != 0) return Error::FromErrno("sync " + path_, errno);
  return Error();
}

Result<int64_t> AppendFile::Size() const {
  if (handle_ < 0) return Error::New("stat " + path_ + ": file already closed");
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return Error::FromErrno("stat " + path_, errno);
  return static_cast<int64_t>(st.st_size);
}

Error AppendFile::Close() {
  int fd = static_cast<int>(handle_);
  if (fd < 0) return Error();
  handle_ = -1;
  if (::close(fd) != 0) return Error::FromErrno("close " + path_, errno);
  return Error();
}

Result<std::unique_ptr<InputFile>> InputFile::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Error::FromErrno("stat " + path, e);
  }
  return std::make_unique<InputFile>(path, fd, static_cast<int64_t>(st.st_size));
}

InputFile::~InputFile() {
  ::close(static_cast<int>(handle_));
}

Result<size_t> InputFile::ReadAt(int64_t offset, char* out, size_t n) const {
  for (;;) {
    ssize_t got = ::pread(static_cast<int>(handle_), out, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return Error::FromErrno("read " + path_, errno);
  }
}

Error WriteFileAtomically(const std::string& path, std::string_view data, int mode) {
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = path + ".tmp-" + RandomNameDigits();
    // O_EXCL: never a file that was there before, nor the target of a link
    // planted at the name. Private until the mode is set below.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt == 100)) {
      return Error::FromErrno("open " + temp, errno);
    }
  }
  ScopeExit removeTemp([&temp] { ::unlink(temp.c_str()); });
  Error err = setMode(fd, temp, mode);
  if (!err) err = writeAllTo(fd, temp, data);
  if (!err && ::fsync(fd) != 0) err = Error::FromErrno("sync " + temp, errno);
  if (::close(fd) != 0 && !err) err = Error::FromErrno("close " + temp, errno);
  if (err) return err;
  if (::rename(temp.c_str(), path.c_str()) != 0) return Error::FromErrno("rename " + temp, errno);
  removeTemp.Cancel();
  // The rename itself is durable once the folder is.
  int dir = ::open(DirName(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Error();
}

Error MkdirAll(const std::string& path, int mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir " + path, ENOTDIR);
  }
  std::string parent = DirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Error::FromErrno("mkdir " + path, errno);
  }
  return Error();
}

Error MakePrivate(const std::string& path) {
  // O_NOFOLLOW: a link at the name would hand the mode to its target.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  ScopeExit closeFd([fd] { ::close(fd); });
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::FromErrno("stat " + path, errno);
  return setMode(fd, path, S_ISDIR(st.st_mode) ? 0700 : 0600);
}

namespace {
// Marks the file just created at `path` (open for writing as `writeFd`) in
// use; returns the descriptor that holds the mark, or -1 where the file
// system offers no flock on it. The lock sits on a read-only descriptor of its
// own rather than on `writeFd`, so that Close() still closes the writing one
// for real: close() is where some file systems (NFS) write the bytes back and
// report a write that did not land. An flock, unlike an fcntl lock, stays with
// the descriptor that took it when another one of the same file is closed.
Result<int> markInUse(const std::string& path, int writeFd) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  ScopeExit closeFd([fd] { ::close(fd); });
  struct stat written {};
  struct stat opened {};
  if (::fstat(writeFd, &written) != 0 || ::fstat(fd, &opened) != 0) {
    return Error::FromErrno("stat " + path, errno);
  }
  if (written.st_dev != opened.st_dev || written.st_ino != opened.st_ino) {
    return Error::New("open " + path + ": replaced by another file after it was created");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Someone holds a file created a moment ago: a stale-file sweep with no
    // minimum age, about to remove it.
    if (errno == EWOULDBLOCK) return Error::FromErrno("lock " + path, errno);
    // No flock on this file system (NFS refuses LOCK_EX on a read-only
    // descriptor): RemoveStaleTempFiles cannot lock the file either, and so
    // leaves it alone.
    return -1;
  }
  closeFd.Cancel();
  return fd;
}
}  // namespace

Result<std::unique_ptr<NewFile>> NewFile::CreateTemp(const std::string& dir,
                                                     const std::string& prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = JoinPath(dir, prefix + RandomNameDigits());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return Error::FromErrno("open " + path, errno);
      continue;
    }
    auto inUse = markInUse(path, fd);
    if (!inUse.ok()) {
      ::close(fd);
      ::unlink(path.c_str());
      return inUse.error();
    }
    return std::make_unique<NewFile>(path, fd, *inUse);
  }
  return Error::New("createtemp " + JoinPath(dir, prefix + "*") + ": too many existing files");
}

NewFile::~NewFile() {
  // An owner that needs to know whether the bytes landed calls Close() itself;
  // nobody is left to tell here.
  (void)Close();
  if (inUseHandle_ >= 0) ::close(static_cast<int>(inUseHandle_));
}

Error NewFile::Write(std::string_view data) {
  int fd = static_cast<int>(handle_);
  if (fd < 0) return Error::New("write " + path_ + ": file already closed");
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("write " + path_, errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error NewFile::Close() {
  int fd = static_cast<int>(handle_);
  if (fd < 0) return Error();
  handle_ = -1;
  if (::close(fd) != 0) return Error::FromErrno("close " + path_, errno);
  return Error();
}

Error RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno("remove " + path, errno);
  return Error();
}

Error RenameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Error::FromErrno("rename " + from, errno);
  return Error();
}

namespace {
std::chrono::system_clock::time_point modifiedAt(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

bool isStaleCandidate(const struct stat& st, uid_t user,
                      std::chrono::system_clock::time_point modifiedBefore) {
  return S_ISREG(st.st_mode) && st.st_uid == user && modifiedAt(st) <= modifiedBefore;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every step is relative to the folder's descriptor and re-checks the file it
// reached, so a name swapped meanwhile for a link or another file is left.
bool removeIfStale(int dirFd, const char* name, uid_t user,
                   std::chrono::system_clock::time_point modifiedBefore) {
  struct stat listed {};
  if (::fstatat(dirFd, name, &listed, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!isStaleCandidate(listed, user, modifiedBefore)) return false;
  // O_NONBLOCK: a name swapped for a FIFO must not wait for a writer.
  int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ScopeExit closeFd([fd] { ::close(fd); });
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  // Checked again under the lock: a file created and not yet locked when it
  // was listed is locked now or shows its fresh modification time.
  struct stat locked {};
  if (::fstat(fd, &locked) != 0 || !sameFile(listed, locked)) return false;
  if (!isStaleCandidate(locked, user, modifiedBefore)) return false;
  struct stat named {};
  if (::fstatat(dirFd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(named, locked)) {
    return false;
  }
  return ::unlinkat(dirFd, name, 0) == 0;
}
}  // namespace

Result<int> RemoveStaleTempFiles(const std::string& dir, const std::string& prefix,
                                 std::chrono::seconds minAge) {
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return Error::FromErrno("open " + dir, errno);
  DIR* listing = ::fdopendir(dirFd);
  if (listing == nullptr) {
    int e = errno;
    ::close(dirFd);
    return Error::FromErrno("open " + dir, e);
  }
  ScopeExit closeListing([listing] { ::closedir(listing); });
  const uid_t user = ::geteuid();
  const auto modifiedBefore = std::chrono::system_clock::now() - minAge;
  int removed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return Error::FromErrno("read " + dir, errno);
      break;
    }
    std::string_view name(entry->d_name);
    if (name.substr(0, prefix.size()) != prefix || name == "." || name == "..") continue;
    if (removeIfStale(dirFd, entry->d_name, user, modifiedBefore)) ++removed;
  }
  return removed;
}

std::optional<int64_t> FileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::string DirName(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::optional<std::string> Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Hostname() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

std::string TempDir() {
  auto t = Getenv("TMPDIR");
  if (t && !t->empty()) return *t;
  return "/tmp";
}

}  // namespace qb::base
