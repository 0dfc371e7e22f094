/*
 * Turns console events into cancellation of the context held in `active`. Windows calls the
 * handler on a separate thread, hence the mutex. The context is stored before the handler is
 * registered and cleared after it is removed.
 */
#include <windows.h>

#include "base/mutex.h"
#include "cmd/qbagent/signals.h"

namespace qb::cmd {

namespace {

base::Mutex mu;  // guards active; a leaf
base::ContextPtr active GUARDED_BY(mu);

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // Copied under the lock but cancelled outside it, so whatever Cancel sets off never runs
      // with mu held.
      base::ContextPtr ctx;
      {
        base::MutexLock lock(mu);
        ctx = active;
      }
      // FALSE passes the event on to the next handler.
      if (!ctx) return FALSE;
      ctx->Cancel();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

SignalContext::SignalContext(const base::ContextPtr& parent)
    : ctx_(base::Context::WithCancel(parent)) {
  base::MutexLock lock(mu);
  active = ctx_;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalContext::~SignalContext() {
  {
    base::MutexLock lock(mu);
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    active.reset();
  }
  ctx_->Cancel();
}

}  // namespace qb::cmd
