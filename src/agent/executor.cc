#include "agent/executor.h"

#include <vector>

#include "base/thread_name.h"

namespace qb::agent {

Executor::Executor(ExecutorLimits limits, Spawn spawn, std::function<void()> whenIdle)
    : limits_(limits), spawn_(std::move(spawn)), whenIdle_(std::move(whenIdle)) {}

Executor::TaskID Executor::Post(const std::string& name, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_) return 0;
  auto& slot = lanes_[name];
  if (!slot) slot = std::make_unique<lane>();
  lane* l = slot.get();
  TaskID id = nextID_++;
  l->queue.push_back(item{id, std::move(task)});
  queuedIn_.emplace(id, name);
  // A thread is started only for a task no idle thread will take.
  if (l->idle >= static_cast<int>(l->queue.size())) {
    l->wake.notify_one();
  } else if (l->threads < limits_.perLane) {
    ++l->threads;
    spawn_([this, name, l] { work(name, l); });
  }
  return id;
}

bool Executor::Withdraw(TaskID id) {
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto where = queuedIn_.find(id);
    if (where == queuedIn_.end()) return false;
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
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    for (auto& [name, l] : lanes_) {
      for (auto& it : l->queue) dropped.push_back(std::move(it.task));
      l->queue.clear();
      l->wake.notify_all();
    }
    queuedIn_.clear();
  }
}

int Executor::Threads() {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& [name, l] : lanes_) n += l->threads;
  return n;
}

int Executor::Threads(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = lanes_.find(name);
  return it == lanes_.end() ? 0 : it->second->threads;
}

size_t Executor::Queued() {
  std::lock_guard<std::mutex> lock(mu_);
  return queuedIn_.size();
}

void Executor::work(const std::string& name, lane* l) {
  base::NameThread("qb-lane");
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (l->queue.empty() && !stopped_) {
      ++l->idle;
      l->wake.wait_for(lock, limits_.idleExit, [&] { return stopped_ || !l->queue.empty(); });
      --l->idle;
    }
    if (stopped_ || l->queue.empty()) break;
    item next = std::move(l->queue.front());
    l->queue.pop_front();
    queuedIn_.erase(next.id);
    lock.unlock();
    next.task();
    next.task = nullptr;
    lock.lock();
  }
  --l->threads;
  if (l->threads == 0 && l->queue.empty()) lanes_.erase(name);
  bool idle = lanes_.empty() && !stopped_;
  lock.unlock();
  if (idle && whenIdle_) whenIdle_();
}

}  // namespace qb::agent
