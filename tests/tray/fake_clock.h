// A Clock whose time moves only when the test says so. Advance runs every
// timer that falls due on the test's thread, in time order.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tray/clock.h"

namespace qb::testing {

// Has to be owned by a shared_ptr: After and Every call shared_from_this, which throws otherwise.
// Each timer handle then keeps the clock alive.
class FakeClock : public tray::Clock, public std::enable_shared_from_this<FakeClock> {
 public:
  using time_point = std::chrono::system_clock::time_point;

  // The default start is a fixed 20440 days after the epoch, so results do not depend on the real
  // date.
  explicit FakeClock(time_point start = time_point(std::chrono::hours(24 * 365 * 56)))
      : now_(start) {}

  time_point Now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  std::unique_ptr<tray::Timer> After(std::chrono::nanoseconds d,
                                     std::function<void()> fn) override {
    return add(d, std::chrono::nanoseconds(0), std::move(fn));
  }
  std::unique_ptr<tray::Timer> Every(std::chrono::nanoseconds d,
                                     std::function<void()> fn) override {
    return add(d, d, std::move(fn));
  }

  // Moves time on by `d`, firing what falls due.
  void Advance(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    time_point target = now_ + std::chrono::duration_cast<time_point::duration>(d);
    for (;;) {
      std::shared_ptr<Entry> next;
      for (const auto& e : timers_) {
        // Picks the earliest due timer; on a tie the one added first wins. With a 10 s period,
        // Advance(25 s) fires at 10 and 20 and ends at 25.
        if (e->active && e->due <= target && (!next || e->due < next->due)) next = e;
      }
      if (!next) break;
      // A callback that asks for Now() sees its own due time, not the target.
      now_ = next->due;
      if (next->period.count() > 0) {
        next->due += std::chrono::duration_cast<time_point::duration>(next->period);
      } else {
        next->active = false;
      }
      // Released so that the callback can call Now, After or Every, which lock mu_ themselves.
      lock.unlock();
      {
        // This mutex is not recursive and Stop takes it too, so a callback must not stop or
        // destroy a timer of this clock.
        std::lock_guard<std::mutex> fire(fireMu_);
        bool stopped;
        {
          std::lock_guard<std::mutex> l(mu_);
          // Stop may have run after mu_ was released above, so the flag is read again before
          // firing.
          stopped = next->stopped;
        }
        if (!stopped) next->fn();
      }
      lock.lock();
    }
    now_ = target;
  }

  // Waits (a few seconds at most) until `n` running timers of period or
  // delay `d` exist.
  bool WaitForTimers(std::chrono::nanoseconds d, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    // Only add() notifies, which is enough because nothing else raises the count.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return countLocked(d) >= n; });
  }
  size_t Timers(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    return countLocked(d);
  }

 private:
  struct Entry {
    time_point due;
    std::chrono::nanoseconds delay;
    std::chrono::nanoseconds period;
    std::function<void()> fn;
    bool active = true;
    // Kept apart from `active`, which a one-shot timer loses just before it fires; only this flag
    // tells that it was cancelled.
    bool stopped = false;
  };

  class TimerHandle : public tray::Timer {
   public:
    TimerHandle(std::shared_ptr<FakeClock> c, std::shared_ptr<Entry> e)
        : clock_(std::move(c)), e_(std::move(e)) {}
    // Dropping the handle cancels the timer, so callers must keep it for as long as the timer
    // should run.
    ~TimerHandle() override { Stop(); }
    void Stop() override {
      // Waits for a firing in progress, as the real timers do.
      std::lock_guard<std::mutex> fire(clock_->fireMu_);
      std::lock_guard<std::mutex> lock(clock_->mu_);
      e_->active = false;
      e_->stopped = true;
    }

   private:
    std::shared_ptr<FakeClock> clock_;
    std::shared_ptr<Entry> e_;
  };

  std::unique_ptr<tray::Timer> add(std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
                                   std::function<void()> fn) {
    auto e = std::make_shared<Entry>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      e->due = now_ + std::chrono::duration_cast<time_point::duration>(delay);
      e->delay = delay;
      e->period = period;
      e->fn = std::move(fn);
      timers_.push_back(e);
    }
    cv_.notify_all();
    return std::make_unique<TimerHandle>(shared_from_this(), e);
  }

  size_t countLocked(std::chrono::nanoseconds d) const {
    // Ended timers stay in the list, so `active` filters them out.
    return static_cast<size_t>(std::count_if(
        timers_.begin(), timers_.end(), [&](const auto& e) { return e->active && e->delay == d; }));
  }

  std::mutex fireMu_;  // held while a callback runs; taken before mu_
  std::mutex mu_;
  std::condition_variable cv_;
  time_point now_;
  std::vector<std::shared_ptr<Entry>> timers_;
};

}  // namespace qb::testing
