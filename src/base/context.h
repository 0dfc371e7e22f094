// Cancellation and deadlines carried down every long call.
//
// A Context ends once: when it is cancelled, when its deadline passes, or when
// its parent ends. Blocking I/O registers an OnDone callback that aborts it
// (a curl wakeup, a posted socket close, a WinHTTP handle close), so ending a
// context ends every wait and transfer bound to it promptly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace qb::base {

// The error of a cancelled context: "context canceled".
extern const Error ErrCanceled;
// The error of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

class Context;
struct ContextDeadlineAccess;
using ContextPtr = std::shared_ptr<Context>;

// Removes an OnDone callback when destroyed. If the callback is running on
// another thread at that moment, the destructor waits for it to return, so
// state the callback touches may be freed right after.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Reset();

 private:
  friend class Context;
  Registration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends.
  static ContextPtr Background();
  // A child that ends with its parent or when Cancel is called.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that also ends at `deadline` (with ErrDeadlineExceeded).
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends the context with ErrCanceled. Thread-safe and idempotent; a no-op on
  // Background.
  void Cancel();

  bool Done() const;
  // Empty while the context lives; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `fn` once when the context ends; at once on this thread when it has
  // already ended. Callbacks run outside the context's lock and must not block
  // for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn);

  // Blocks until the context ends.
  void Wait() const;
  // Blocks for at most `d`. Returns true when the time passed, false when the
  // context ended first.
  bool SleepFor(Clock::duration d) const;
  bool SleepUntil(Clock::time_point t) const;

 private:
  friend class Registration;
  friend struct ContextDeadlineAccess;
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void finish(const Error& reason);
  void unregister(uint64_t id);

  // Guards the fields below but cancellable_. Callbacks run without it. A
  // child's lock may be taken under its parent's only through a callback
  // that runs after the parent released its own, so no order is fixed.
  mutable Mutex mu_;
  mutable CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  bool cancellable_ = true;  // set before the context is shared, then only read
  Error err_ GUARDED_BY(mu_);
  std::optional<Clock::time_point> deadline_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  // The callback being run by finish(), so unregister can wait for it.
  uint64_t runningId_ GUARDED_BY(mu_) = 0;
  std::thread::id runningThread_ GUARDED_BY(mu_);
  Registration parentLink_ GUARDED_BY(mu_);
  std::shared_ptr<void> timer_ GUARDED_BY(mu_);
};

// Sleeps for `d` unless `ctx` ends first; returns ctx's error in that case.
Error Sleep(const ContextPtr& ctx, Context::Clock::duration d);

}  // namespace qb::base
