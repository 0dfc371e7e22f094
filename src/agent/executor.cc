#include "agent/executor.h"

#include <algorithm>

namespace qb::agent {

Executor::Executor(ExecutorLimits limits, Spawn spawn)
    : limits_(limits), spawn_(std::move(spawn)) {}

bool Executor::Post(const std::string& key, std::function<void()> task,
                    std::function<void()> onStuck) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return false;
  queue_.push_back(item{key, std::move(task), std::move(onStuck)});
  ++queuedPerKey_[key];
  if (idle_ > 0) wake_.notify_one();
  startWorkerIfNeededLocked();
  return true;
}

void Executor::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  queue_.clear();
  queuedPerKey_.clear();
  wake_.notify_all();
}

int Executor::Threads() {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_ + busy_ + stuck_;
}

size_t Executor::Queued() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

int Executor::startableLocked() const {
  int n = 0;
  for (const auto& [key, queued] : queuedPerKey_) {
    auto used = perKey_.find(key);
    int room = limits_.perKey - (used == perKey_.end() ? 0 : used->second);
    n += std::max(0, std::min(queued, room));
  }
  return n;
}

void Executor::startWorkerIfNeededLocked() {
  if (stopped_) return;
  // Only for tasks that may start now and that no idle or starting worker
  // will take: a queue full of one busy printer's jobs starts no thread.
  if (startableLocked() <= idle_ + starting_) return;
  int workers = idle_ + busy_;
  if (workers >= limits_.workers || workers + stuck_ >= limits_.workers + limits_.spares) return;
  // Counted as busy until it first looks at the queue, so that a burst of
  // posts starts no more workers than the limit.
  ++busy_;
  ++starting_;
  spawn_([this] { work(); });
}

bool Executor::takeLocked(item* out) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    auto used = perKey_.find(it->key);
    if (used != perKey_.end() && used->second >= limits_.perKey) continue;
    *out = std::move(*it);
    queue_.erase(it);
    if (--queuedPerKey_[out->key] == 0) queuedPerKey_.erase(out->key);
    return true;
  }
  return false;
}

void Executor::work() {
  std::unique_lock<std::mutex> lock(mu_);
  --starting_;
  for (;;) {
    item next;
    if (stopped_ || !takeLocked(&next)) {
      // Nothing this worker may start: wait as an idle worker.
      --busy_;
      if (stopped_) return;
      ++idle_;
      bool woken = wake_.wait_for(lock, limits_.idleExit, [&] {
        return stopped_ || (!queue_.empty() && takeLocked(&next));
      });
      --idle_;
      if (!woken || stopped_) return;
      ++busy_;
    }
    uint64_t id = nextID_++;
    ++perKey_[next.key];
    running_.emplace(id, running{next.key, std::move(next.onStuck), false});
    lock.unlock();

    {
      // The guard fires on the process's deadline thread; the registration
      // ends before this worker looks at whether it fired.
      auto guard = base::Context::WithTimeout(base::Context::Background(), limits_.guard);
      base::Registration onTimeout = guard->OnDone([this, id] { onGuard(id); });
      next.task();
      next.task = nullptr;
      onTimeout.Reset();
      guard->Cancel();
    }

    lock.lock();
    auto it = running_.find(id);
    bool wasStuck = it->second.stuck;
    if (!wasStuck) {
      if (--perKey_[it->second.key] == 0) perKey_.erase(it->second.key);
    }
    running_.erase(it);
    if (wasStuck) {
      // A replacement may have taken this worker's place meanwhile: go back
      // to work only when the pool is short of workers.
      --stuck_;
      if (stopped_ || idle_ + busy_ >= limits_.workers) return;
      ++busy_;
    }
    // Tasks of this key may have waited on it.
    if (idle_ > 0 && !queue_.empty()) wake_.notify_all();
  }
}

void Executor::onGuard(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end() || it->second.stuck) return;
  it->second.stuck = true;
  // A stuck task no longer counts against its printer: the jobs behind it
  // each get their own chance and, if they stick too, their own failure.
  if (--perKey_[it->second.key] == 0) perKey_.erase(it->second.key);
  --busy_;
  ++stuck_;
  if (idle_ > 0 && !queue_.empty()) wake_.notify_all();
  startWorkerIfNeededLocked();
  // Off the deadline thread: the callback reports and writes to disk.
  if (it->second.onStuck && !stopped_) spawn_(std::move(it->second.onStuck));
}

}  // namespace qb::agent
