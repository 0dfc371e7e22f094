// What `run` tells systemd when a unit of Type=notify starts it: READY=1 once
// the enrollment is read and the agent built, a STATUS= line that
// `systemctl status` shows ("connected, 4 printers, 2 jobs in flight, last
// job 12:03:14", "reconnecting in 8 s: ..."), WATCHDOG=1 each time the
// agent's run loop goes round (agent::LoopObserver says when), and STOPPING=1
// on the way out. The watchdog is fed by the loop itself, not by a timer: a
// timer thread would tick on while the session's reader or writer, or the
// dial, hung, and the agent would never be restarted. Nor does it add a
// thread or a wake-up: the loop's own ping, dial and wait carry it.
//
// The protocol is systemd's notification socket: NOTIFY_SOCKET names an
// AF_UNIX datagram socket (a path, or an abstract name after '@'), and each
// message is one datagram of newline-separated KEY=value lines. Outside
// systemd (no NOTIFY_SOCKET), and on Windows, nothing is sent and the agent
// gets no listener at all.
//
// Threads: the agent's status and loop callbacks arrive on its threads; a
// SystemdNotifier orders them under one lock and never blocks on the socket.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "agent/agent.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"

namespace qb::cmd {

// The service manager's end: one datagram a message. Send must not block
// and may be called from any thread.
class NotifyChannel {
 public:
  virtual ~NotifyChannel() = default;
  virtual base::Error Send(const std::string& message) = 0;
};

// What the environment asks of this process: the channel (null outside
// systemd, on Windows, or when NOTIFY_SOCKET names something else than a
// Unix socket), and whether the manager watches it (WATCHDOG_USEC set, and
// WATCHDOG_PID, when set, this process).
struct NotifyTarget {
  std::unique_ptr<NotifyChannel> channel;
  bool watchdog = false;
};
NotifyTarget NotifyTargetFromEnvironment();

// The STATUS= text of a snapshot while connected, with the last job's local
// time (and date, when it was not `now`'s day).
std::string ConnectedLine(const agent::Status& status, std::chrono::system_clock::time_point now);
// The STATUS= text of a reconnect wait; `why` empty when the service went away.
std::string ReconnectingLine(std::chrono::nanoseconds wait, const base::Error& why);

class SystemdNotifier : public std::enable_shared_from_this<SystemdNotifier> {
 public:
  // With no channel every call does nothing.
  static std::shared_ptr<SystemdNotifier> New(NotifyTarget target, base::LoggerPtr logger);

  // Installs the agent's status listener and loop observer, when there is a
  // channel. Call before Run.
  void Attach(agent::Agent& agent);
  // READY=1, with the first status line.
  void Ready();
  // STOPPING=1, with the reason when Run ended on an error. Later status
  // changes are not sent.
  void Stopping(const base::Error& err);

  // For the agent's callbacks (and tests).
  void OnStatus(const agent::Status& status);
  void OnReconnecting(std::chrono::nanoseconds wait, const base::Error& why);
  void OnAlive();

  struct Private {};
  SystemdNotifier(Private, NotifyTarget target, base::LoggerPtr logger);

 private:
  // Sends `line` as STATUS= after `prefix` ("READY=1\n"), unless both are
  // empty and the line repeats the last one sent; call with mu_ held.
  void sendStatusLocked(const std::string& line, const std::string& prefix = "") REQUIRES(mu_);
  // The line the fields above make.
  std::string currentLineLocked() const REQUIRES(mu_);
  void send(const std::string& message);

  std::unique_ptr<NotifyChannel> channel_;
  const bool watchdog_;
  base::LoggerPtr logger_;

  // Guards the fields below, and orders the datagrams so that the last
  // status sent is the last one made. A leaf: the agent calls in with its
  // notifyMu_ held.
  base::Mutex mu_;
  agent::Status status_ GUARDED_BY(mu_);
  // The line while there is no session: "connecting" until the first one,
  // then the latest reconnect notice.
  std::string link_ GUARDED_BY(mu_) = "connecting";
  std::string lastLine_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;

  std::atomic<bool> sendFailed_{false};  // the first failure is logged, not the rest
};

}  // namespace qb::cmd
