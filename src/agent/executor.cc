/*
 * Runs tasks in named lanes, on threads started on demand. TryPost queues a task, then wakes an
 * idle thread, starts one through spawn_, or leaves the task to the lane's busy threads. Each
 * thread loops in work, taking tasks from the front until its lane stays empty for idleExit or
 * Stop is called. queuedIn_ mirrors the lanes' queues, so both change together under mu_. Tasks
 * run and are destroyed with mu_ released.
 */
#include "agent/executor.h"

#include <vector>

#include "base/mutex.h"
#include "base/thread_name.h"

namespace qb::agent {

const base::Error ErrExecutorStopped = base::Error::New("the agent is stopping");

Executor::Executor(ExecutorLimits limits, Spawn spawn, std::function<void()> whenIdle,
                   std::function<TimePoint()> now)
    : limits_(limits),
      spawn_(std::move(spawn)),
      whenIdle_(std::move(whenIdle)),
      now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

Executor::TaskID Executor::Post(const std::string& name, std::function<void()> task) {
  auto id = TryPost(name, std::move(task));
  return id.ok() ? *id : 0;
}

base::Result<Executor::TaskID> Executor::TryPost(const std::string& name,
                                                 std::function<void()> task) {
  std::function<void()> refused;  // destroyed outside the lock
  base::MutexLock lock(mu_);
  if (stopped_) return ErrExecutorStopped;
  auto& slot = lanes_[name];
  if (!slot) {
    // The lookup above already inserted an empty slot, so the size includes the new lane: with
    // maxLanes 256, the 257th name gives 257 > 256 and its slot is taken out again.
    if (static_cast<int>(lanes_.size()) > limits_.maxLanes) {
      lanes_.erase(name);
      lock.Unlock();
      return base::Error::New("more than " + std::to_string(limits_.maxLanes) +
                              " printers are busy at once");
    }
    slot = std::make_unique<lane>();
    slot->progress = now_();
  }
  lane* l = slot.get();
  TaskID id = nextID_++;
  l->queue.push_back(item{id, std::move(task)});
  queuedIn_.emplace(id, name);
  // A thread is started only for a task no idle thread will take.
  if (l->idle >= static_cast<int>(l->queue.size())) {
    // A woken thread counts as idle until it gets the lock, hence the comparison with the whole
    // queue: one idle thread covers one waiting task, and a second task goes on to the thread
    // limit.
    l->wake.NotifyOne();
    return id;
  }
  if (l->threads >= limits_.perLane) return id;
  ++l->threads;
  // The spawner only starts the thread; the thread waits for this lock.
  if (spawn_([this, name, l] { work(name, l); })) return id;
  --l->threads;
  // Threads already in the lane take the task in its turn; with none, nothing
  // ever would.
  if (l->threads > 0) return id;
  // The lock has been held since the push, so the last item is still this task.
  refused = std::move(l->queue.back().task);
  l->queue.pop_back();
  queuedIn_.erase(id);
  if (l->queue.empty()) lanes_.erase(name);
  lock.Unlock();
  return base::Error::New("no thread could be started for the job");
}

bool Executor::Withdraw(TaskID id) {
  std::function<void()> dropped;
  {
    base::MutexLock lock(mu_);
    auto where = queuedIn_.find(id);
    if (where == queuedIn_.end()) return false;
    // The lane must exist: one with waiting tasks is not erased.
    lane* l = lanes_.at(where->second).get();
    queuedIn_.erase(where);
    for (auto it = l->queue.begin(); it != l->queue.end(); ++it) {
      if (it->id != id) continue;
      dropped = std::move(it->task);
      l->queue.erase(it);
      break;
    }
  }
  // Outside the lock: what the task holds may remove a file.
  dropped = nullptr;
  return true;
}

void Executor::Stop() {
  std::vector<std::function<void()>> dropped;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    for (auto& [name, l] : lanes_) {
      for (auto& it : l->queue) dropped.push_back(std::move(it.task));
      l->queue.clear();
      l->wake.NotifyAll();
    }
    queuedIn_.clear();
  }
}

std::optional<Executor::TimePoint> Executor::StalledSince(const std::string& name) {
  base::MutexLock lock(mu_);
  auto it = lanes_.find(name);
  if (it == lanes_.end()) return std::nullopt;
  const lane& l = *it->second;
  // Below perLane the lane could still start a thread, so it is not stalled.
  if (l.queue.empty() || l.idle > 0 || l.threads < limits_.perLane) return std::nullopt;
  return l.progress;
}

int Executor::Threads() {
  base::MutexLock lock(mu_);
  int n = 0;
  for (const auto& [name, l] : lanes_) n += l->threads;
  return n;
}

int Executor::Threads(const std::string& name) {
  base::MutexLock lock(mu_);
  auto it = lanes_.find(name);
  return it == lanes_.end() ? 0 : it->second->threads;
}

size_t Executor::Queued() {
  base::MutexLock lock(mu_);
  return queuedIn_.size();
}

void Executor::work(const std::string& name, lane* l) {
  base::NameThread("qb-lane");
  base::MutexLock lock(mu_);
  for (;;) {
    if (l->queue.empty() && !stopped_) {
      ++l->idle;
      l->wake.WaitFor(lock, limits_.idleExit,
                      [&]() REQUIRES(mu_) { return stopped_ || !l->queue.empty(); });
      --l->idle;
    }
    // The queue is checked again after the wait, so a task posted just as the wait timed out is
    // still taken.
    if (stopped_ || l->queue.empty()) break;
    item next = std::move(l->queue.front());
    l->queue.pop_front();
    queuedIn_.erase(next.id);
    l->progress = now_();
    lock.Unlock();
    next.task();
    next.task = nullptr;
    lock.Lock();
    l->progress = now_();
  }
  --l->threads;
  // A thread stuck in a task keeps the count above zero and so the lane in place. Once erased, l
  // dangles and must not be used.
  if (l->threads == 0 && l->queue.empty()) lanes_.erase(name);
  bool idle = lanes_.empty() && !stopped_;
  lock.Unlock();
  if (idle && whenIdle_) whenIdle_();
}

}  // namespace qb::agent
