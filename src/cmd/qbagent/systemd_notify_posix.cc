// systemd's notification socket: NOTIFY_SOCKET is a path or, after '@', a
// name in Linux's abstract namespace; each message is one datagram.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/strings.h"
#include "cmd/qbagent/systemd_notify.h"

namespace qb::cmd {

namespace {

class NotifySocket : public NotifyChannel {
 public:
  NotifySocket(int fd, sockaddr_un addr, socklen_t addrLen)
      : fd_(fd), addr_(addr), addrLen_(addrLen) {}
  ~NotifySocket() override { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  base::Error Send(const std::string& message) override {
    // Never waits: a manager too busy to take a status line loses it, and a
    // lost WATCHDOG=1 costs at most a restart, where a blocked send would
    // hold the agent's thread. MSG_NOSIGNAL: no SIGPIPE should the manager go.
    ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
    if (n < 0) return base::Error::FromErrno("send to NOTIFY_SOCKET", errno);
    return {};
  }

 private:
  int fd_;
  sockaddr_un addr_;
  socklen_t addrLen_;
};

std::unique_ptr<NotifyChannel> openSocket(std::string_view name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Paths only, or an abstract name: anything else (a vsock address from a
  // virtual machine's manager) is not for this agent.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return nullptr;
  if (name.size() > sizeof(addr.sun_path) - (name[0] == '/' ? 1 : 0)) return nullptr;
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract: the length counts, no terminating NUL
  } else {
    ++len;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::make_unique<NotifySocket>(fd, addr, len);
}

}  // namespace

NotifyTarget NotifyTargetFromEnvironment() {
  NotifyTarget target;
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return target;
  target.channel = openSocket(name);
  // As sd_watchdog_enabled: WATCHDOG_PID, when set, names the process the
  // manager watches (a child that inherited the environment is not it).
  int64_t usec = 0;
  const char* watchdogUsec = std::getenv("WATCHDOG_USEC");
  if (watchdogUsec && base::ParseInt64(watchdogUsec, &usec) && usec > 0) {
    int64_t pid = 0;
    const char* watchdogPid = std::getenv("WATCHDOG_PID");
    target.watchdog = watchdogPid == nullptr || (base::ParseInt64(watchdogPid, &pid) &&
                                                 pid == static_cast<int64_t>(getpid()));
  }
  return target;
}

}  // namespace qb::cmd
