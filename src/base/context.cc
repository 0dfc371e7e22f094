#include "base/context.h"

#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace qb::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

// One thread for the whole process fires context deadlines. It is never torn
// down: contexts may still be alive on detached threads while the process ends.
class DeadlineService {
 public:
  static DeadlineService& Get() {
    static DeadlineService* s = new DeadlineService();
    return *s;
  }

  uint64_t Add(Context::Clock::time_point at, std::weak_ptr<Context> ctx) {
    MutexLock lock(mu_);
    uint64_t id = nextId_++;
    entries_.emplace(id, Entry{at, std::move(ctx)});
    byTime_.emplace(at, id);
    // The thread sleeps until the earliest deadline: only a new earliest
    // needs to wake it.
    if (byTime_.begin()->second == id) cv_.NotifyOne();
    return id;
  }

  void Remove(uint64_t id) {
    MutexLock lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    auto range = byTime_.equal_range(it->second.at);
    for (auto t = range.first; t != range.second; ++t) {
      if (t->second == id) {
        byTime_.erase(t);
        break;
      }
    }
    entries_.erase(it);
  }

 private:
  struct Entry {
    Context::Clock::time_point at;
    std::weak_ptr<Context> ctx;
  };

  DeadlineService() {
    std::thread([this] {
      NameThread("qb-deadline");
      loop();
    }).detach();
  }

  void loop() {
    MutexLock lock(mu_);
    for (;;) {
      if (byTime_.empty()) {
        cv_.Wait(lock);
        continue;
      }
      auto first = byTime_.begin();
      // A copy: Remove() may erase the entry while this thread waits.
      Context::Clock::time_point due = first->first;
      if (Context::Clock::now() < due) {
        cv_.WaitUntil(lock, due);
        continue;
      }
      uint64_t id = first->second;
      byTime_.erase(first);
      auto it = entries_.find(id);
      std::weak_ptr<Context> weak = std::move(it->second.ctx);
      entries_.erase(it);
      lock.Unlock();
      if (auto ctx = weak.lock()) expire(*ctx);
      lock.Lock();
    }
  }

  static void expire(Context& ctx);

  Mutex mu_;  // guards the entries; a leaf: contexts end outside it
  CondVar cv_;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Entry> entries_ GUARDED_BY(mu_);
  std::multimap<Context::Clock::time_point, uint64_t> byTime_ GUARDED_BY(mu_);
};

// Owns one deadline entry; removing it when the context goes away keeps the
// service from growing with short-lived request contexts.
struct DeadlineHandle {
  explicit DeadlineHandle(uint64_t i) : id(i) {}
  DeadlineHandle(const DeadlineHandle&) = delete;
  DeadlineHandle& operator=(const DeadlineHandle&) = delete;
  ~DeadlineHandle() { DeadlineService::Get().Remove(id); }
  uint64_t id;
};

}  // namespace

// Gives the deadline thread access to the private finish().
struct ContextDeadlineAccess {
  static void Expire(Context& ctx) { ctx.finish(ErrDeadlineExceeded); }
};

}  // namespace qb::base

namespace qb::base {
namespace {
void DeadlineService::expire(Context& ctx) {
  ContextDeadlineAccess::Expire(ctx);
}
}  // namespace

Registration::Registration(Registration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(other.id_) {
  other.id_ = 0;
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    ctx_ = std::move(other.ctx_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Registration::~Registration() {
  Reset();
}

void Registration::Reset() {
  if (id_ != 0) {
    if (auto ctx = ctx_.lock()) ctx->unregister(id_);
  }
  id_ = 0;
  ctx_.reset();
}

ContextPtr Context::Background() {
  static ContextPtr bg = [] {
    auto c = std::make_shared<Context>(Private{});
    c->cancellable_ = false;
    return c;
  }();
  return bg;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(Private{});
  if (!parent) return child;
  {
    MutexLock lock(child->mu_);  // nobody else sees the child yet
    child->deadline_ = parent->Deadline();
  }
  if (!parent->cancellable_) return child;
  std::weak_ptr<Context> weak = child;
  std::weak_ptr<Context> weakParent = parent;
  Registration link = parent->OnDone([weak, weakParent] {
    auto c = weak.lock();
    auto p = weakParent.lock();
    if (c) c->finish(p ? p->Err() : ErrCanceled);
  });
  // Under the child's lock: the parent may end on another thread right now,
  // and the child's finish() takes the link away under that lock. A link not
  // kept goes after the lock is released, since dropping it may wait for the
  // parent's callback, which takes the child's lock.
  {
    MutexLock lock(child->mu_);
    if (!child->done_) child->parentLink_ = std::move(link);
  }
  return child;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  auto child = WithCancel(parent);
  if (auto inherited = child->Deadline(); inherited && *inherited <= deadline) return child;
  {
    MutexLock lock(child->mu_);
    child->deadline_ = deadline;
  }
  if (Clock::now() >= deadline) {
    child->finish(ErrDeadlineExceeded);
    return child;
  }
  uint64_t id = DeadlineService::Get().Add(deadline, child);
  std::shared_ptr<void> timer = std::make_shared<DeadlineHandle>(id);
  // As with the parent's link: the child may already be ending on another
  // thread, which takes the timer away under its lock.
  {
    MutexLock lock(child->mu_);
    if (!child->done_) child->timer_ = std::move(timer);
  }
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context::~Context() = default;

void Context::Cancel() {
  if (!cancellable_) return;
  finish(ErrCanceled);
}

void Context::finish(const Error& reason) {
  MutexLock lock(mu_);
  if (done_) return;
  done_ = true;
  err_ = reason ? reason : ErrCanceled;
  cv_.NotifyAll();
  // Run callbacks one at a time outside the lock; unregister() may race with
  // us and either removes a callback before it runs or waits for it.
  while (!callbacks_.empty()) {
    auto it = callbacks_.begin();
    uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    callbacks_.erase(it);
    runningId_ = id;
    runningThread_ = std::this_thread::get_id();
    lock.Unlock();
    fn();
    lock.Lock();
    runningId_ = 0;
    cv_.NotifyAll();
  }
  // Once ended, the link to the parent is no longer needed.
  Registration link = std::move(parentLink_);
  auto timer = std::move(timer_);
  lock.Unlock();
}

void Context::unregister(uint64_t id) {
  MutexLock lock(mu_);
  if (callbacks_.erase(id) > 0) return;
  if (runningId_ == id && runningThread_ != std::this_thread::get_id()) {
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return runningId_ != id; });
  }
}

bool Context::Done() const {
  MutexLock lock(mu_);
  return done_;
}

Error Context::Err() const {
  MutexLock lock(mu_);
  return err_;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  MutexLock lock(mu_);
  return deadline_;
}

Registration Context::OnDone(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (done_) {
    lock.Unlock();
    fn();
    return Registration();
  }
  if (!cancellable_) return Registration();
  uint64_t id = nextId_++;
  callbacks_.emplace(id, std::move(fn));
  return Registration(weak_from_this(), id);
}

void Context::Wait() const {
  MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return done_; });
}

bool Context::SleepFor(Clock::duration d) const {
  return SleepUntil(Clock::now() + d);
}

bool Context::SleepUntil(Clock::time_point t) const {
  MutexLock lock(mu_);
  return !cv_.WaitUntil(lock, t, [&]() REQUIRES(mu_) { return done_; });
}

Error Sleep(const ContextPtr& ctx, Context::Clock::duration d) {
  if (ctx->SleepFor(d)) return Error();
  return ctx->Err();
}

}  // namespace qb::base
