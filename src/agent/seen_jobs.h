// Every job ID a process has seen, at 8 to 16 bytes a job: a set of 64-bit
// fingerprints in one open-addressed table. The agent's table and its ledger
// forget delivered jobs; this does not, so a repeated dispatch is recognised
// for the life of the process however many jobs came between.
//
// Two IDs share a fingerprint with odds of about n²/2⁶⁵ (one in 36 million
// after a million jobs); the job that loses is then taken for a repeat and
// not printed, which its dispatcher sees as a job that never finished.
//
// Not thread-safe: the agent guards it with its own lock.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace qb::agent {

class SeenJobs {
 public:
  // Adds the ID; returns false when it was there already.
  bool Insert(std::string_view jobID);
  bool Contains(std::string_view jobID) const;
  size_t Size() const { return size_; }
  size_t BytesForTesting() const { return slots_.capacity() * sizeof(uint64_t); }

 private:
  static uint64_t fingerprint(std::string_view jobID);
  size_t find(uint64_t fp) const;  // its slot, or the empty slot where it would go
  void grow();

  std::vector<uint64_t> slots_;  // 0 is an empty slot
  size_t size_ = 0;
};

}  // namespace qb::agent
