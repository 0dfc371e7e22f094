/*
 * Counts a download in under mu_, or parks its start function in waiting_ until there is room.
 * Enter and admitLocked raise the same three counters before a start runs, so starts still to run
 * already take up room. Leave and a negative Adjust lower staged_ and rescan the queue. Starts are
 * run only after the lock is released, so they may call back into the gate.
 */
#include "agent/staging_gate.h"
#include "base/mutex.h"

namespace qb::agent {

bool StagingGate::roomLocked(const std::string& printer, int64_t reserve, int64_t limit) const {
  auto it = documents_.find(printer);
  if (it == documents_.end() || it->second == 0) return true;
  // The first test matters when reserve is 0: with limit 100 and staged_ 100, 100 + 0 <= 100 alone
  // would pass.
  return staged_ < limit && staged_ + reserve <= limit && total_ < maxDocuments_;
}

void StagingGate::Enter(const std::string& printer, int64_t reserve, std::function<void()> start) {
  {
    base::MutexLock lock(mu_);
    // Behind others already waiting, unless this printer has nothing staged.
    bool first = documents_.count(printer) == 0;
    bool mayPass =
        stopped_ || first || (waiting_.empty() && roomLocked(printer, reserve, limit_()));
    if (!mayPass) {
      waiting_.push_back({printer, reserve, std::move(start)});
      return;
    }
    // Counted even after Stop, so that the matching Leave has something to take back.
    ++documents_[printer];
    ++total_;
    staged_ += reserve;
  }
  std::deque<std::function<void()>> one;
  one.push_back(std::move(start));
  runStarts(std::move(one));
}

void StagingGate::Adjust(int64_t delta) {
  std::deque<std::function<void()>> admitted;
  {
    base::MutexLock lock(mu_);
    staged_ += delta;
    if (delta < 0 && !stopped_) admitted = admitLocked();
  }
  runStarts(std::move(admitted));
}

std::deque<std::function<void()>> StagingGate::admitLocked() {
  std::deque<std::function<void()>> admitted;
  if (waiting_.empty()) return admitted;
  int64_t limit = limit_();
  // The counters rise inside the loop, so a waiter is judged with those admitted before it; one
  // that does not fit is passed over, and a smaller one behind it may start first.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!roomLocked(it->printer, it->reserve, limit)) {
      ++it;
      continue;
    }
    ++documents_[it->printer];
    ++total_;
    staged_ += it->reserve;
    admitted.push_back(std::move(it->start));
    it = waiting_.erase(it);
  }
  return admitted;
}

void StagingGate::Leave(const std::string& printer, int64_t bytes) {
  std::deque<std::function<void()>> admitted;
  {
    base::MutexLock lock(mu_);
    staged_ -= bytes;
    --total_;
    auto it = documents_.find(printer);
    // The entry goes at zero because Enter takes a missing entry to mean nothing staged.
    if (it != documents_.end() && --it->second <= 0) documents_.erase(it);
    if (!stopped_) admitted = admitLocked();
  }
  runStarts(std::move(admitted));
}

void StagingGate::runStarts(std::deque<std::function<void()>> starts) {
  // The loop already running on this thread, if any: a start that lets the
  // next one in hands it over instead of calling it from inside itself.
  thread_local std::deque<std::function<void()>>* running = nullptr;
  if (starts.empty()) return;
  if (running) {
    for (auto& s : starts) running->push_back(std::move(s));
    return;
  }
  std::deque<std::function<void()>> queue = std::move(starts);
  running = &queue;
  while (!queue.empty()) {
    auto start = std::move(queue.front());
    queue.pop_front();
    start();
  }
  running = nullptr;
}

void StagingGate::Stop() {
  // Declared outside the lock's scope, so the dropped functions and their captures are destroyed
  // after mu_ is released.
  std::deque<waiting> dropped;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    dropped.swap(waiting_);
  }
}

int64_t StagingGate::Staged() {
  base::MutexLock lock(mu_);
  return staged_;
}

size_t StagingGate::Waiting() {
  base::MutexLock lock(mu_);
  return waiting_.size();
}

}  // namespace qb::agent
