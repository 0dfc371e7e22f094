#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

#include "base/file.h"

namespace qb::base {

namespace {
std::string randomDigits() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mu);
  return std::to_string(rng() % 10000000000ULL);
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
  return std::make_unique<AppendFile>(path, fd);
}

AppendFile::~AppendFile() {
  ::close(static_cast<int>(handle_));
}

Error AppendFile::Append(std::string_view data) {
  return writeAllTo(static_cast<int>(handle_), path_, data);
}

Error AppendFile::Sync() {
  if (::fdatasync(static_cast<int>(handle_)) != 0) return Error::FromErrno("sync " + path_, errno);
  return Error();
}

Error WriteFileAtomically(const std::string& path, std::string_view data, int mode) {
  std::string next = path + ".next";
  int fd = ::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open " + next, errno);
  Error err = writeAllTo(fd, next, data);
  if (!err && ::fsync(fd) != 0) err = Error::FromErrno("sync " + next, errno);
  if (::close(fd) != 0 && !err) err = Error::FromErrno("close " + next, errno);
  if (!err && ::rename(next.c_str(), path.c_str()) != 0) {
    err = Error::FromErrno("rename " + next, errno);
  }
  if (err) {
    ::unlink(next.c_str());
    return err;
  }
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

Result<std::unique_ptr<NewFile>> NewFile::CreateTemp(const std::string& dir,
                                                     const std::string& prefix) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = JoinPath(dir, prefix + randomDigits());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<NewFile>(path, fd);
    if (errno != EEXIST) return Error::FromErrno("open " + path, errno);
  }
  return Error::New("createtemp " + JoinPath(dir, prefix + "*") + ": too many existing files");
}

NewFile::~NewFile() {
  // An owner that needs to know whether the bytes landed calls Close() itself;
  // nobody is left to tell here.
  (void)Close();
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
