// Time and timers, behind an interface so that tests can move time by hand
// instead of waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"

namespace qb::base {

class Timer {
 public:
  // Stops the timer.
  virtual ~Timer() = default;
  // After Stop returns, the callback does not start again. Not to be called
  // from inside the timer's own callback.
  virtual void Stop() = 0;
};

class Clock {
 public:
  using SteadyTime = Context::Clock::time_point;

  // What a wait until a time of this clock waits on: `ctx` ends with the
  // waiter's context, and the wait stops at `until` on the steady clock.
  struct Wake {
    ContextPtr ctx;
    SteadyTime until;
  };

  virtual ~Clock() = default;
  // Wall time.
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Time that only moves forward, for periods and the waits below.
  virtual SteadyTime Steady() = 0;
  // How to wait until Steady() reaches `t` unless `parent` ends first. The
  // system clock gives `parent` and `t` back, so the waiter's own timed wait
  // keeps time and nothing else wakes; a clock moved by hand gives a child of
  // `parent` that ends when time moves past `t`, and no time limit.
  virtual Wake WakeAt(const ContextPtr& parent, SteadyTime t) = 0;
  // Calls `fn` once, `d` from now, on a task of the clock. `fn` must not block.
  virtual std::unique_ptr<Timer> After(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
  // Calls `fn` every `d` until stopped; a tick whose callback is still
  // running when the next one is due is skipped.
  virtual std::unique_ptr<Timer> Every(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
};

// The system's clock: wall time now, timers and waits on the steady clock.
std::shared_ptr<Clock> SystemClock();

// Blocks until `clock` reaches `t`. Returns false when `ctx` ended first.
bool SleepUntil(Clock& clock, const ContextPtr& ctx, Clock::SteadyTime t);

// A child of `parent` that also ends when `clock` reaches `deadline`; on the
// system clock, Context::WithDeadline.
ContextPtr WithDeadline(Clock& clock, const ContextPtr& parent, Clock::SteadyTime deadline);

}  // namespace qb::base
