// Bounds the documents downloaded and not yet handed to the spooler, in
// bytes and in number.
//
// A printer that is slow or stuck keeps its jobs' documents on disk while
// they wait for it; without a bound, a long queue fills the staging folder,
// and a long queue of small documents runs the process out of file
// descriptors (each staged file holds one while it waits).
// Past the bound further downloads wait, and start again as documents leave.
// So that a stuck printer's documents cannot hold back the rest, a printer
// with no document staged may always start one: the bound is overshot by at
// most one document per printer, and a healthy printer never waits on a
// stuck one. Nothing fails for the bound.
//
// Threads: any (the job's dispatch, the transport's thread, workers). mu_
// guards every field; the start functions run outside it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace qb::agent {

class StagingGate {
 public:
  // `limit` is asked for the bound in bytes whenever a download would wait.
  StagingGate(std::function<int64_t()> limit, int maxDocuments)
      : limit_(std::move(limit)), maxDocuments_(maxDocuments) {}

  // Runs `start` now when there is room (on this thread), else queues it to
  // run on the thread that makes room. Either way the document counts for
  // `printer` from then until its Leave.
  void Enter(const std::string& printer, std::function<void()> start);
  // Bytes of a document written to disk.
  void Add(int64_t bytes);
  // A document of `printer` holding `bytes` left the disk.
  void Leave(const std::string& printer, int64_t bytes);
  // Drops the waiting downloads; later ones run at once.
  void Stop();

  int64_t Staged();
  size_t Waiting();

 private:
  struct waiting {
    std::string printer;
    std::function<void()> start;
  };
  bool roomLocked(const std::string& printer, int64_t limit) const;
  // Takes out the waiting downloads that may start now.
  std::deque<std::function<void()>> admitLocked();

  const std::function<int64_t()> limit_;
  const int maxDocuments_;
  std::mutex mu_;
  int64_t staged_ = 0;
  int total_ = 0;                         // documents entered and not left
  std::map<std::string, int> documents_;  // by printer, entered and not left
  std::deque<waiting> waiting_;
  bool stopped_ = false;
};

}  // namespace qb::agent
