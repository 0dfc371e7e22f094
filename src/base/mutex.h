// A mutex, its scoped lock and a condition variable that clang's thread-safety
// analysis understands (base/thread_annotations.h). They are std::mutex,
// std::unique_lock and std::condition_variable with the annotations added and
// nothing else: no cost over the standard types.
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   ...
//   MutexLock lock(mu_);
//   cv_.Wait(lock, [&]() REQUIRES(mu_) { return count_ > 0; });
//
// A predicate passed to a wait runs with the lock held; it says so with
// REQUIRES, since the analysis checks a lambda as a function of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace qb::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction. Unlock and Lock let a caller
// step out of the lock for a while (to call out, or to wait on I/O); the
// destructor releases only what is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// std::condition_variable over a MutexLock. Each wait returns with the lock
// held again, as the standard one does.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  template <class Pred>
  void Wait(MutexLock& lock, Pred ready) {
    cv_.wait(lock.lock_, std::move(ready));
  }

  // Returns false when the time ran out first (std::cv_status::timeout).
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t) {
    return cv_.wait_until(lock.lock_, t) == std::cv_status::no_timeout;
  }
  // Returns ready() as last seen: false when the time ran out first.
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(MutexLock& lock, const std::chrono::time_point<Clock, Duration>& t, Pred ready) {
    return cv_.wait_until(lock.lock_, t, std::move(ready));
  }
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d) {
    return cv_.wait_for(lock.lock_, d) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& d, Pred ready) {
    return cv_.wait_for(lock.lock_, d, std::move(ready));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace qb::base
