// The tray command's platform parts on POSIX systems.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/file.h"
#include "cmd/qbagent/tray_desktop.h"

namespace qb::cmd {

bool acquireTraySingleton() {
  // A lock on an open file: the system drops it when the process ends, however
  // it ends. The descriptor is never closed.
  std::string dir;
  if (auto run = base::Getenv("XDG_RUNTIME_DIR"); run && !run->empty()) {
    dir = *run;
  } else if (auto logs = logDir(); logs.ok() && !base::MkdirAll(*logs, 0700)) {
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
