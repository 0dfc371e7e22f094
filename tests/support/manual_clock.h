// A Clock whose time moves only when the test says so. Advance runs every
// timer and ends every wait that falls due, on the test's thread, in time
// order.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace qb::testing {

class ManualClock : public base::Clock, public std::enable_shared_from_this<ManualClock> {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using nanoseconds = std::chrono::nanoseconds;

  explicit ManualClock(time_point start = time_point(std::chrono::hours(24 * 365 * 56)))
      : wallStart_(start) {}

  time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return wallStart_ + std::chrono::duration_cast<time_point::duration>(elapsed_);
  }
  SteadyTime Steady() override {
    std::lock_guard<std::mutex> lock(mu_);
    return steadyAt(elapsed_);
  }
  Wake WakeAt(const base::ContextPtr& parent, SteadyTime t) override {
    auto child = base::Context::WithCancel(parent);
    bool due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      nanoseconds at = t - steadyAt(nanoseconds(0));
      due = at <= elapsed_;
      if (!due) {
        std::erase_if(wakes_, [](const WakeEntry& w) { return w.ctx.expired(); });
        wakes_.push_back({at, child});
      }
    }
    if (due) child->Cancel();
    cv_.notify_all();
    return {child, SteadyTime::max()};
  }
  std::unique_ptr<base::Timer> After(nanoseconds d, std::function<void()> fn) override {
    return add(d, nanoseconds(0), std::move(fn));
  }
  std::unique_ptr<base::Timer> Every(nanoseconds d, std::function<void()> fn) override {
    return add(d, d, std::move(fn));
  }

  // Moves time on by `d`, firing what falls due.
  void Advance(nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    nanoseconds target = elapsed_ + d;
    for (;;) {
      std::shared_ptr<Entry> next;
      for (const auto& e : timers_) {
        if (e->active && e->due <= target && (!next || e->due < next->due)) next = e;
      }
      auto wake = std::min_element(wakes_.begin(), wakes_.end(),
                                   [](const auto& a, const auto& b) { return a.due < b.due; });
      if (wake != wakes_.end() && wake->due <= target && (!next || wake->due <= next->due)) {
        elapsed_ = std::max(elapsed_, wake->due);
        auto ctx = wake->ctx.lock();
        wakes_.erase(wake);
        lock.unlock();
        // Outside the lock: the waiter's callbacks may read the clock.
        if (ctx) ctx->Cancel();
        lock.lock();
        continue;
      }
      if (!next) break;
      elapsed_ = next->due;
      if (next->period.count() > 0) {
        next->due += next->period;
      } else {
        next->active = false;
      }
      lock.unlock();
      {
        std::lock_guard<std::mutex> fire(fireMu_);
        bool stopped;
        {
          std::lock_guard<std::mutex> l(mu_);
          stopped = next->stopped;
        }
        if (!stopped) next->fn();
      }
      lock.lock();
    }
    elapsed_ = target;
  }

  // Waits (a few seconds at most) until `n` running timers of period or
  // delay `d` exist.
  bool WaitForTimers(nanoseconds d, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return countLocked(d) >= n; });
  }
  size_t Timers(nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    return countLocked(d);
  }

  // Waits (`limit` of real time at most) until something waits for a time
  // no further than `within` from now; returns how far the nearest such
  // time is.
  std::optional<nanoseconds> WaitForWake(
      nanoseconds within, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    std::optional<nanoseconds> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& w : wakes_) {
        auto ctx = w.ctx.lock();
        if (!ctx || ctx->Done()) continue;
        nanoseconds left = w.due - elapsed_;
        if (left <= within && (!found || left < *found)) found = left;
      }
      return found.has_value();
    });
    return found;
  }

 private:
  struct Entry {
    nanoseconds due;
    nanoseconds delay;
    nanoseconds period;
    std::function<void()> fn;
    bool active = true;
    bool stopped = false;
  };
  struct WakeEntry {
    nanoseconds due;
    std::weak_ptr<base::Context> ctx;
  };

  class TimerHandle : public base::Timer {
   public:
    TimerHandle(std::shared_ptr<ManualClock> c, std::shared_ptr<Entry> e)
        : clock_(std::move(c)), e_(std::move(e)) {}
    ~TimerHandle() override { Stop(); }
    void Stop() override {
      // Waits for a firing in progress, as the real timers do.
      std::lock_guard<std::mutex> fire(clock_->fireMu_);
      std::lock_guard<std::mutex> lock(clock_->mu_);
      e_->active = false;
      e_->stopped = true;
    }

   private:
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<Entry> e_;
  };

  // Steady time starts far from the epoch, so that times before a test's
  // start can be formed.
  static SteadyTime steadyAt(nanoseconds elapsed) {
    return SteadyTime(std::chrono::hours(24 * 365)) +
           std::chrono::duration_cast<SteadyTime::duration>(elapsed);
  }

  std::unique_ptr<base::Timer> add(nanoseconds delay, nanoseconds period,
                                   std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      e->due = elapsed_ + delay;
      e->delay = delay;
      e->period = period;
      e->fn = std::move(fn);
      timers_.push_back(e);
    }
    cv_.notify_all();
    return std::make_unique<TimerHandle>(shared_from_this(), e);
  }

  size_t countLocked(nanoseconds d) const {
    return static_cast<size_t>(std::count_if(
        timers_.begin(), timers_.end(), [&](const auto& e) { return e->active && e->delay == d; }));
  }

  std::mutex fireMu_;  // held while a callback runs; taken before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  const time_point wallStart_;
  nanoseconds elapsed_{0};
  std::vector<std::shared_ptr<Entry>> timers_;
  std::vector<WakeEntry> wakes_;
};

}  // namespace qb::testing
