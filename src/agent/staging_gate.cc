#include "agent/staging_gate.h"

namespace qb::agent {

bool StagingGate::roomLocked(const std::string& printer, int64_t limit) const {
  auto it = documents_.find(printer);
  return (staged_ < limit && total_ < maxDocuments_) || it == documents_.end() || it->second == 0;
}

void StagingGate::Enter(const std::string& printer, std::function<void()> start) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Behind others already waiting, unless this printer has nothing staged.
    bool mayPass = stopped_ || ((waiting_.empty() || documents_[printer] == 0) &&
                                roomLocked(printer, staged_ > 0 ? limit_() : 1));
    if (!mayPass) {
      waiting_.push_back({printer, std::move(start)});
      return;
    }
    ++documents_[printer];
    ++total_;
  }
  start();
}

void StagingGate::Add(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  staged_ += bytes;
}

std::deque<std::function<void()>> StagingGate::admitLocked() {
  std::deque<std::function<void()>> admitted;
  if (waiting_.empty()) return admitted;
  int64_t limit = limit_();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (!roomLocked(it->printer, limit)) {
      ++it;
      continue;
    }
    ++documents_[it->printer];
    ++total_;
    admitted.push_back(std::move(it->start));
    it = waiting_.erase(it);
  }
  return admitted;
}

void StagingGate::Leave(const std::string& printer, int64_t bytes) {
  std::deque<std::function<void()>> admitted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    staged_ -= bytes;
    --total_;
    auto it = documents_.find(printer);
    if (it != documents_.end() && --it->second <= 0) documents_.erase(it);
    if (!stopped_) admitted = admitLocked();
  }
  for (auto& start : admitted) start();
}

void StagingGate::Stop() {
  std::deque<waiting> dropped;
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  dropped.swap(waiting_);
}

int64_t StagingGate::Staged() {
  std::lock_guard<std::mutex> lock(mu_);
  return staged_;
}

size_t StagingGate::Waiting() {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

}  // namespace qb::agent
