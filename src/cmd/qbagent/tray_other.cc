// The tray command's platform parts on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/file.h"
#include "cmd/qbagent/tray_desktop.h"

namespace qb::cmd {

using base::Error;

namespace {

class FdLogFile : public LogFile {
 public:
  explicit FdLogFile(int fd) : fd_(fd) {}
  ~FdLogFile() override { Close(); }
  Error Write(std::string_view bytes) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ < 0) return Error::New("write: file already closed");
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::FromErrno("write", errno);
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<LogFile>> openAppend(const std::string& path, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return Error::FromErrno("open " + path, errno);
  return std::unique_ptr<LogFile>(std::make_unique<FdLogFile>(fd));
}

bool acquireTraySingleton() {
  // A lock on an open file: the system drops it when the process ends, however
  // it ends. The descriptor is never closed.
  std::string dir;
  if (auto run = base::Getenv("XDG_RUNTIME_DIR"); run && !run->empty()) {
    dir = *run;
  } else if (auto logs = logDir(); logs.ok() && !base::MkdirAll(*logs, 0755)) {
    dir = *logs;
  } else {
    dir = base::TempDir();
  }
  std::string path = base::JoinPath(dir, "qbagent-tray-" + std::to_string(::getuid()) + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;
}

}  // namespace qb::cmd
