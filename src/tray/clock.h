// Wall time and timers for the tray, behind an interface so that tests can
// move time by hand instead of waiting.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace qb::tray {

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
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Calls `fn` once, `d` from now, on a task of the clock. `fn` must not block.
  virtual std::unique_ptr<Timer> After(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
  // Calls `fn` every `d` until stopped; a tick whose callback is still
  // running when the next one is due is skipped.
  virtual std::unique_ptr<Timer> Every(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
};

// The system's clock: wall time now, timers on the steady clock.
std::shared_ptr<Clock> SystemClock();

}  // namespace qb::tray
