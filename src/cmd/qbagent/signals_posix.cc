#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "cmd/qbagent/signals.h"

namespace qb::cmd {

namespace {

// The handler may only do async-signal-safe work: it writes one byte to a
// pipe that a watcher thread reads.
int wakeFds[2] = {-1, -1};

void onSignal(int) {
  int saved = errno;
  char b = 's';
  if (wakeFds[1] >= 0) (void)!::write(wakeFds[1], &b, 1);
  errno = saved;
}

struct Listener {
  // Guards the fields below and the wake pipe (whose ends the signal handler
  // reads without it); a leaf.
  base::Mutex mu;
  std::thread watcher GUARDED_BY(mu);
  struct sigaction oldInt GUARDED_BY(mu) {};
  struct sigaction oldTerm GUARDED_BY(mu) {};
};

Listener& listener() {
  static Listener l;
  return l;
}

}  // namespace

SignalContext::SignalContext(const base::ContextPtr& parent)
    : ctx_(base::Context::WithCancel(parent)) {
  Listener& l = listener();
  base::MutexLock lock(l.mu);
  if (::pipe(wakeFds) != 0) return;
  ::fcntl(wakeFds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(wakeFds[1], F_SETFD, FD_CLOEXEC);
  int readFd = wakeFds[0];
  base::ContextPtr ctx = ctx_;
  l.watcher = std::thread([readFd, ctx] {
    base::NameThread("qb-signals");
    char b;
    ssize_t n;
    do {
      n = ::read(readFd, &b, 1);
    } while (n < 0 && errno == EINTR);
    // 's' is a signal; 'q' is the listener being released.
    if (n == 1 && b == 's') ctx->Cancel();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, &l.oldInt);
  sigaction(SIGTERM, &sa, &l.oldTerm);
}

SignalContext::~SignalContext() {
  Listener& l = listener();
  base::MutexLock lock(l.mu);
  if (l.watcher.joinable()) {
    sigaction(SIGINT, &l.oldInt, nullptr);
    sigaction(SIGTERM, &l.oldTerm, nullptr);
    char b = 'q';
    (void)!::write(wakeFds[1], &b, 1);
    l.watcher.join();
    ::close(wakeFds[0]);
    ::close(wakeFds[1]);
    wakeFds[0] = wakeFds[1] = -1;
  }
  ctx_->Cancel();
}

}  // namespace qb::cmd
