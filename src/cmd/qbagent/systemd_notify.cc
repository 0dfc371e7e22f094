// The messages `run` sends to systemd, above the socket (systemd_notify_posix.cc).
#include "cmd/qbagent/systemd_notify.h"
#include "base/mutex.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace qb::cmd {

using base::Error;

namespace {

std::tm localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &tt);
#else
  localtime_r(&tt, &local);
#endif
  return local;
}

std::string counted(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// A line break would end the STATUS= assignment and start another.
std::string oneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

std::string ConnectedLine(const agent::Status& status, std::chrono::system_clock::time_point now) {
  std::string line = "connected, " + counted(status.Printers, "printer", "printers") + ", " +
                     counted(status.ActiveJobs, "job in flight", "jobs in flight");
  if (status.LastJob != std::chrono::system_clock::time_point{}) {
    std::tm last = localTime(status.LastJob);
    std::tm today = localTime(now);
    bool sameDay = last.tm_year == today.tm_year && last.tm_yday == today.tm_yday;
    char buf[32];
    size_t n = std::strftime(buf, sizeof(buf), sameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &last);
    line += ", last job ";
    line.append(buf, n);
  }
  return line;
}

std::string ReconnectingLine(std::chrono::nanoseconds wait, const Error& why) {
  // Whole seconds, rounded up: a wait of 0.6 s is not "in 0 s".
  auto secs = static_cast<long long>(std::ceil(std::chrono::duration<double>(wait).count()));
  std::string line = "reconnecting in " + std::to_string(std::max(secs, 1LL)) + " s: ";
  return line + (why ? oneLine(why.Message()) : "the service went away");
}

std::shared_ptr<SystemdNotifier> SystemdNotifier::New(NotifyTarget target, base::LoggerPtr logger) {
  return std::make_shared<SystemdNotifier>(Private{}, std::move(target), std::move(logger));
}

SystemdNotifier::SystemdNotifier(Private, NotifyTarget target, base::LoggerPtr logger)
    : channel_(std::move(target.channel)),
      watchdog_(target.watchdog),
      logger_(logger ? std::move(logger) : base::Logger::Default()) {}

void SystemdNotifier::Attach(agent::Agent& agent) {
  if (!channel_) return;
  // The agent's tasks outlive the run command (jobs are left running), so
  // the callbacks keep the notifier.
  auto self = shared_from_this();
  agent.SetStatusListener([self](const agent::Status& s) { self->OnStatus(s); });
  agent::LoopObserver loop;
  loop.alive = [self] { self->OnAlive(); };
  loop.reconnecting = [self](std::chrono::nanoseconds wait, const Error& why) {
    self->OnReconnecting(wait, why);
  };
  agent.SetLoopObserver(std::move(loop));
}

void SystemdNotifier::Ready() {
  if (!channel_) return;
  base::MutexLock lock(mu_);
  sendStatusLocked(currentLineLocked(), "READY=1\n");
}

void SystemdNotifier::Stopping(const Error& err) {
  if (!channel_) return;
  base::MutexLock lock(mu_);
  stopping_ = true;
  sendStatusLocked(err ? "stopping: " + oneLine(err.Message()) : "stopping", "STOPPING=1\n");
}

void SystemdNotifier::OnStatus(const agent::Status& status) {
  if (!channel_) return;
  base::MutexLock lock(mu_);
  if (stopping_) return;
  bool lost = status_.Connected && !status.Connected;
  status_ = status;
  if (lost) {
    // Run's thread tells next why and for how long (or that it stops): no
    // line of its own for the moment between.
    link_ = "connection lost";
    return;
  }
  sendStatusLocked(currentLineLocked());
}

void SystemdNotifier::OnReconnecting(std::chrono::nanoseconds wait, const Error& why) {
  if (!channel_) return;
  base::MutexLock lock(mu_);
  if (stopping_) return;
  link_ = ReconnectingLine(wait, why);
  sendStatusLocked(currentLineLocked());
}

void SystemdNotifier::OnAlive() {
  if (channel_ && watchdog_) send("WATCHDOG=1");
}

std::string SystemdNotifier::currentLineLocked() const {
  if (status_.Connected) return ConnectedLine(status_, std::chrono::system_clock::now());
  // An inventory pass while the link is down changes nothing here.
  return link_;
}

void SystemdNotifier::sendStatusLocked(const std::string& line, const std::string& prefix) {
  if (prefix.empty() && line == lastLine_) return;
  lastLine_ = line;
  send(prefix + "STATUS=" + line);
}

void SystemdNotifier::send(const std::string& message) {
  Error err = channel_->Send(message);
  if (err && !sendFailed_.exchange(true)) {
    logger_->Warn("systemd notification failed", {{"error", err}});
  }
}

}  // namespace qb::cmd
