#include <windows.h>

#include <mutex>

#include "cmd/qbagent/signals.h"

namespace qb::cmd {

namespace {

std::mutex mu;
base::ContextPtr active;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      base::ContextPtr ctx;
      {
        std::lock_guard<std::mutex> lock(mu);
        ctx = active;
      }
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
  std::lock_guard<std::mutex> lock(mu);
  active = ctx_;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

SignalContext::~SignalContext() {
  {
    std::lock_guard<std::mutex> lock(mu);
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    active.reset();
  }
  ctx_->Cancel();
}

}  // namespace qb::cmd
