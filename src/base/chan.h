// A bounded queue between tasks: producers offer without waiting, the
// consumer receives until a value arrives, the queue is closed, or its
// context ends.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/mutex.h"

namespace qb::base {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues `v` unless the queue is full or closed; never waits.
  // The receiver is woken after the lock is released, so that it does not
  // wake only to wait for the lock once more. (A sender must keep the queue
  // alive across the call either way.)
  bool TrySend(T v) {
    {
      MutexLock lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
    }
    cv_.NotifyOne();
    return true;
  }

  // Waits for a value. Returns nothing when the queue is closed and drained,
  // or when `ctx` ends first.
  std::optional<T> Receive(const ContextPtr& ctx) {
    return ReceiveUntil(ctx, Context::Clock::time_point::max(), nullptr);
  }

  // As Receive, but waits no later than `until`; a value already queued is
  // returned even when `until` has passed. Returns nothing with *timedOut
  // set when the time came first, so a consumer with work of its own to do
  // at a given time needs no other thread to wake it.
  std::optional<T> ReceiveUntil(const ContextPtr& ctx, Context::Clock::time_point until,
                                bool* timedOut) {
    if (timedOut) *timedOut = false;
    Registration reg;
    if (ctx) {
      reg = ctx->OnDone([this] {
        MutexLock lock(mu_);
        cv_.NotifyAll();
      });
    }
    MutexLock lock(mu_);
    auto ready = [&]() REQUIRES(mu_) { return !items_.empty() || closed_ || (ctx && ctx->Done()); };
    if (until == Context::Clock::time_point::max()) {
      cv_.Wait(lock, ready);
    } else if (!cv_.WaitUntil(lock, until, ready)) {
      if (timedOut) *timedOut = true;
      return std::nullopt;
    }
    if (items_.empty() || (ctx && ctx->Done())) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Wakes every receiver; later offers fail. Queued values can still be received.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }

  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  // Guards items_ and closed_. Taken before a receiver's context's lock (the
  // wait asks whether the context ended); a context's callbacks take it
  // after their context released its own.
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qb::base
