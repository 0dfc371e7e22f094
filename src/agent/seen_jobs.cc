#include "agent/seen_jobs.h"

namespace qb::agent {

uint64_t SeenJobs::fingerprint(std::string_view jobID) {
  // FNV-1a, then a final mix so that IDs differing in their last characters
  // spread over the table's low bits.
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : jobID) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h == 0 ? 1 : h;  // 0 marks an empty slot
}

size_t SeenJobs::find(uint64_t fp) const {
  size_t mask = slots_.size() - 1;
  size_t i = static_cast<size_t>(fp) & mask;
  while (slots_[i] != 0 && slots_[i] != fp) i = (i + 1) & mask;
  return i;
}

void SeenJobs::grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 64 : old.size() * 2, 0);
  for (uint64_t fp : old) {
    if (fp != 0) slots_[find(fp)] = fp;
  }
}

bool SeenJobs::Insert(std::string_view jobID) {
  // At most half full: probes stay short.
  if ((size_ + 1) * 2 > slots_.size()) grow();
  uint64_t fp = fingerprint(jobID);
  size_t i = find(fp);
  if (slots_[i] == fp) return false;
  slots_[i] = fp;
  ++size_;
  return true;
}

bool SeenJobs::Contains(std::string_view jobID) const {
  if (slots_.empty()) return false;
  uint64_t fp = fingerprint(jobID);
  return slots_[find(fp)] == fp;
}

}  // namespace qb::agent
