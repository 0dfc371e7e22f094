// A context that ends when the process is told to stop: interrupt or
// terminate (SIGINT, SIGTERM; on Windows the console's Ctrl+C and Ctrl+Break,
// and its close, log-off and shutdown events).
#pragma once

#include "base/context.h"

namespace qb::cmd {

class SignalContext {
 public:
  explicit SignalContext(const base::ContextPtr& parent);
  // Stops listening for the signals and cancels the context.
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const base::ContextPtr& Context() const { return ctx_; }

 private:
  base::ContextPtr ctx_;
};

}  // namespace qb::cmd
