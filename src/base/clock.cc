/*
 * Runs each timer on its own thread and lets waits follow either the system clock or one moved by
 * hand. SleepUntil and WithDeadline ask the clock's WakeAt which context and steady time to wait
 * on. A time of max means no time limit, so only that context's end stops the wait.
 */
#include "base/clock.h"

#include <thread>

#include "base/mutex.h"

namespace qb::base {

namespace {

// One thread per timer: its users hold a few at most.
class ThreadTimer : public Timer {
 public:
  ThreadTimer(std::chrono::nanoseconds d, bool repeat, std::function<void()> fn)
      : thread_([this, d, repeat, fn = std::move(fn)] {
          auto next = std::chrono::steady_clock::now() + d;
          MutexLock lock(mu_);
          for (;;) {
            // True means stopped; reaching the due time gives false and goes on to the callback.
            if (cv_.WaitUntil(lock, next, [this]() REQUIRES(mu_) { return stopped_; })) return;
            lock.Unlock();
            fn();
            lock.Lock();
            if (!repeat) return;
            // Missed ticks are dropped and the rhythm is kept: with d = 10 ms, a callback due at
            // 10 that returns at 35 moves next to 40, skipping 20 and 30.
            auto now = std::chrono::steady_clock::now();
            while (next <= now) next += d;
          }
        }) {}
  ~ThreadTimer() override { Stop(); }

  void Stop() override {
    {
      MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.NotifyAll();
    // Waits out a callback already running; the joinable check lets the destructor call this again
    // after an explicit Stop.
    if (thread_.joinable()) thread_.join();
  }

 private:
  Mutex mu_;  // guards stopped_; never held while fn runs
  CondVar cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: starts after the fields it uses
};

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() override { return Context::Clock::now(); }
  Wake WakeAt(const ContextPtr& parent, SteadyTime t) override { return {parent, t}; }
  std::unique_ptr<Timer> After(std::chrono::nanoseconds d, std::function<void()> fn) override {
    return std::make_unique<ThreadTimer>(d, false, std::move(fn));
  }
  std::unique_ptr<Timer> Every(std::chrono::nanoseconds d, std::function<void()> fn) override {
    return std::make_unique<ThreadTimer>(d, true, std::move(fn));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

bool SleepUntil(Clock& clock, const ContextPtr& ctx, Clock::SteadyTime t) {
  Clock::Wake wake = clock.WakeAt(ctx, t);
  if (wake.until == Clock::SteadyTime::max()) {
    wake.ctx->Wait();
  } else {
    wake.ctx->SleepUntil(wake.until);
  }
  // Asks the caller's ctx, not wake.ctx, which a clock moved by hand also ends when t is reached.
  return !ctx->Done();
}

ContextPtr WithDeadline(Clock& clock, const ContextPtr& parent, Clock::SteadyTime deadline) {
  Clock::Wake wake = clock.WakeAt(parent, deadline);
  if (wake.until == Clock::SteadyTime::max()) return wake.ctx;
  return Context::WithDeadline(wake.ctx, wake.until);
}

}  // namespace qb::base
