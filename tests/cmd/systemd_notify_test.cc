// systemd's notification protocol as `run` speaks it: the socket named by
// NOTIFY_SOCKET (a path or an abstract name) receives each message as one
// datagram, the watchdog is asked for only for this process, and the
// notifier turns the agent's status and loop notices into READY=1, STATUS=,
// WATCHDOG=1 and STOPPING=1.
#include "cmd/qbagent/systemd_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

#include "support/env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::cmd {
namespace {

using namespace std::chrono_literals;
using qb::testing::SetEnv;
using qb::testing::UnsetEnv;

// A datagram socket bound where the manager would listen, recording what
// arrives. `name` is NOTIFY_SOCKET's spelling: a path, or '@' and a name.
class RecordingSocket {
 public:
  explicit RecordingSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  }
  ~RecordingSocket() { ::close(fd_); }
  bool Bound() const { return bound_; }

  // The next datagram, or nothing within `limit`.
  std::optional<std::string> Next(std::chrono::milliseconds limit = 5s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// The manager's environment for one test, removed afterwards.
class NotifyEnv {
 public:
  NotifyEnv(const std::optional<std::string>& socket, const std::optional<std::string>& usec,
            const std::optional<std::string>& pid) {
    set("NOTIFY_SOCKET", socket);
    set("WATCHDOG_USEC", usec);
    set("WATCHDOG_PID", pid);
  }
  ~NotifyEnv() {
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) UnsetEnv(name);
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      SetEnv(name, *value);
    } else {
      UnsetEnv(name);
    }
  }
};

std::string abstractName() {
  return "@qbagent-notify-test-" + std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(SystemdNotifyTest, EachMessageIsOneDatagramOnAPathOrAnAbstractSocket) {
  qb::testing::TempDir dir;
  for (const std::string& name : {abstractName(), dir.Join("notify")}) {
    SCOPED_TRACE(name);
    RecordingSocket manager(name);
    ASSERT_TRUE(manager.Bound());
    NotifyEnv env(name, std::nullopt, std::nullopt);
    auto target = NotifyTargetFromEnvironment();
    ASSERT_TRUE(target.channel);
    EXPECT_FALSE(target.channel->Send("READY=1\nSTATUS=connecting"));
    EXPECT_FALSE(target.channel->Send("WATCHDOG=1"));
    EXPECT_EQ(manager.Next(), "READY=1\nSTATUS=connecting");
    EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  }
}

TEST(SystemdNotifyTest, ChannelAndWatchdogFollowTheEnvironment) {
  std::string self = std::to_string(::getpid());
  std::string other = std::to_string(::getpid() + 1);
  struct Case {
    const char* what;
    std::optional<std::string> socket, usec, pid;
    bool channel, watchdog;
  } cases[] = {
      {"not started by systemd", std::nullopt, "30000000", self, false, false},
      {"a socket that is neither a path nor abstract", "vsock:2:1234", std::nullopt, std::nullopt,
       false, false},
      {"a bare '@'", "@", std::nullopt, std::nullopt, false, false},
      {"no watchdog asked for", "@qb-any", std::nullopt, std::nullopt, true, false},
      {"a watchdog of zero", "@qb-any", "0", std::nullopt, true, false},
      {"a watchdog without a process named", "@qb-any", "30000000", std::nullopt, true, true},
      {"a watchdog for this process", "@qb-any", "30000000", self, true, true},
      // A child of the watched process inherits its environment.
      {"a watchdog for another process", "@qb-any", "30000000", other, true, false},
      {"a path too long for a socket address", "/" + std::string(200, 'x'), std::nullopt,
       std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NotifyEnv env(c.socket, c.usec, c.pid);
    auto target = NotifyTargetFromEnvironment();
    EXPECT_EQ(target.channel != nullptr, c.channel);
    EXPECT_EQ(target.watchdog, c.watchdog);
  }
}

// Records what the notifier sends, and can fail.
class FakeChannel : public NotifyChannel {
 public:
  base::Error Send(const std::string& message) override {
    std::lock_guard<std::mutex> lock(mu);
    sent.push_back(message);
    return fail ? base::Error::New("send to NOTIFY_SOCKET: Resource temporarily unavailable")
                : base::Error();
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(sent, {});
  }
  std::mutex mu;
  std::vector<std::string> sent;
  bool fail = false;
};

struct NotifierFixture {
  explicit NotifierFixture(bool watchdog = true) {
    auto ch = std::make_unique<FakeChannel>();
    channel = ch.get();
    notifier = SystemdNotifier::New(NotifyTarget{std::move(ch), watchdog}, logs.Logger());
  }
  qb::testing::LogCapture logs;
  FakeChannel* channel;
  std::shared_ptr<SystemdNotifier> notifier;
};

agent::Status connected(int printers, int jobs) {
  agent::Status s;
  s.Connected = true;
  s.Printers = printers;
  s.ActiveJobs = jobs;
  return s;
}

TEST(SystemdNotifyTest, StatusLinesFollowTheLink) {
  NotifierFixture f;
  f.notifier->Ready();
  agent::Status away;
  away.Printers = 4;
  f.notifier->OnStatus(away);  // the first inventory, before any session
  f.notifier->OnStatus(connected(4, 0));
  f.notifier->OnStatus(connected(4, 0));  // nothing new: nothing sent
  f.notifier->OnStatus(connected(4, 2));
  // The link drops: the line waits for the reconnect notice that follows.
  f.notifier->OnStatus(away);
  f.notifier->OnReconnecting(7400ms, base::Error::New("websocket read: end of stream"));
  f.notifier->OnStatus(away);  // an inventory pass while away
  f.notifier->OnReconnecting(600ms, base::Error());
  f.notifier->OnStatus(connected(1, 1));
  EXPECT_EQ(f.channel->Take(), (std::vector<std::string>{
                                   "READY=1\nSTATUS=connecting",
                                   "STATUS=connected, 4 printers, 0 jobs in flight",
                                   "STATUS=connected, 4 printers, 2 jobs in flight",
                                   "STATUS=reconnecting in 8 s: websocket read: end of stream",
                                   "STATUS=reconnecting in 1 s: the service went away",
                                   "STATUS=connected, 1 printer, 1 job in flight",
                               }));

  f.notifier->Stopping(base::Error::New("device was revoked;\nre-enroll"));
  f.notifier->OnStatus(connected(1, 0));  // a job ending after the stop: not sent
  f.notifier->OnReconnecting(1s, base::Error());
  EXPECT_EQ(f.channel->Take(), (std::vector<std::string>{
                                   "STOPPING=1\nSTATUS=stopping: device was revoked; re-enroll",
                               }));
}

TEST(SystemdNotifyTest, LastJobIsTheLocalTimeAndTheDateOnAnotherDay) {
  std::tm noon{};
  noon.tm_year = 2026 - 1900;
  noon.tm_mon = 11;
  noon.tm_mday = 18;
  noon.tm_hour = 12;
  noon.tm_min = 3;
  noon.tm_sec = 14;
  noon.tm_isdst = -1;
  auto lastJob = std::chrono::system_clock::from_time_t(std::mktime(&noon));
  agent::Status s = connected(4, 2);
  s.LastJob = lastJob;
  EXPECT_EQ(ConnectedLine(s, lastJob + 3h),
            "connected, 4 printers, 2 jobs in flight, last job 12:03:14");
  EXPECT_EQ(ConnectedLine(s, lastJob + 24h),
            "connected, 4 printers, 2 jobs in flight, last job 2026-12-18 12:03:14");
}

TEST(SystemdNotifyTest, WatchdogOnlyWhenAskedAndFailuresDoNotStopTheAgent) {
  NotifierFixture watched;
  watched.notifier->OnAlive();
  EXPECT_EQ(watched.channel->Take(), std::vector<std::string>{"WATCHDOG=1"});

  NotifierFixture unwatched(false);
  unwatched.notifier->OnAlive();
  EXPECT_TRUE(unwatched.channel->Take().empty());

  // A manager that takes nothing: every message is still offered, and the
  // failure is logged once, not at every beat.
  watched.channel->fail = true;
  watched.notifier->OnAlive();
  watched.notifier->OnAlive();
  EXPECT_EQ(watched.channel->Take().size(), 2u);
  EXPECT_EQ(watched.logs.Matching("systemd notification failed").size(), 1u);
}

}  // namespace
}  // namespace qb::cmd
