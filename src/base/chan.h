// A bounded queue between tasks: producers offer without waiting, the
// consumer receives until a value arrives, the queue is closed, or its
// context ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace qb::base {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Queues `v` unless the queue is full or closed; never waits.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_one();
    return true;
  }

  // Queues `v`, dropping the oldest value when full: the queue then always
  // holds the newest values. Returns false only when closed.
  bool SendReplacingOldest(T v) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || capacity_ == 0) return false;
    while (items_.size() >= capacity_) items_.pop_front();
    items_.push_back(std::move(v));
    cv_.notify_one();
    return true;
  }

  // Waits for a value. Returns nothing when the queue is closed and drained,
  // or when `ctx` ends first.
  std::optional<T> Receive(const ContextPtr& ctx) {
    Registration reg;
    if (ctx) {
      reg = ctx->OnDone([this] {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
      });
    }
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_ || (ctx && ctx->Done()); });
    if (items_.empty() || (ctx && ctx->Done())) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Wakes every receiver; later offers fail. Queued values can still be received.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qb::base
