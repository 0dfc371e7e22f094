// Bounds the documents downloaded and not yet handed to the spooler, in
// bytes and in number.
//
// A printer that is slow or stuck keeps its jobs' documents on disk while
// they wait for it; without a bound, a long queue fills the staging folder,
// and a long queue of small documents runs the process out of file
// descriptors (each staged file holds one while it waits).
// Past the bound further downloads wait, and start again as documents leave.
// A download is admitted with a reservation (the most it may write), since a
// burst admitted on the bytes already on disk would all pass before any of
// them wrote a byte; the reservation shrinks to the real size once the
// download ends. So that a stuck printer's documents cannot hold back the
// rest, a printer with no document staged may always start one: the bound is
// overshot by at most one document per printer, and a healthy printer never
// waits on a stuck one. Nothing fails for the bound.
//
// Threads: any (the job's start, the transport's thread, workers). mu_
// guards every field; the start functions run outside it, one after another
// on the thread that made room (never nested, however many a release admits
// and however many of those leave at once).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "base/mutex.h"

namespace qb::agent {

class StagingGate {
 public:
  // `limit` is asked for the bound in bytes whenever a download would wait;
  // it must not block (it runs under the gate's lock).
  StagingGate(std::function<int64_t()> limit, int maxDocuments)
      : limit_(std::move(limit)), maxDocuments_(maxDocuments) {}

  // Runs `start` when there is room for `reserve` more bytes (now, on this
  // thread, or later on the thread that makes room). From then until its
  // Leave the document counts for `printer`, and `reserve` bytes count as
  // staged until Adjust changes them.
  void Enter(const std::string& printer, int64_t reserve, std::function<void()> start);
  void Enter(const std::string& printer, std::function<void()> start) {
    Enter(printer, 0, std::move(start));
  }
  // Bytes staged grew (a document wrote past its reservation) or shrank (a
  // download ended under its reservation).
  void Adjust(int64_t delta);
  // A document of `printer` counted as `bytes` left the disk.
  void Leave(const std::string& printer, int64_t bytes);
  // Drops the waiting downloads; later ones run at once.
  void Stop();

  int64_t Staged();
  size_t Waiting();

 private:
  struct waiting {
    std::string printer;
    int64_t reserve = 0;
    std::function<void()> start;
  };
  bool roomLocked(const std::string& printer, int64_t reserve, int64_t limit) const REQUIRES(mu_);
  // Takes out the waiting downloads that may start now.
  std::deque<std::function<void()>> admitLocked() REQUIRES(mu_);
  // Runs admitted starts in a loop on this thread; a start that makes room
  // again (a job failed at once) only adds to the loop.
  static void runStarts(std::deque<std::function<void()>> starts);

  const std::function<int64_t()> limit_;
  const int maxDocuments_;
  // Guards every field below. limit_ runs under it: the agent's limit takes
  // its limitMu_ (mu_, then Agent::limitMu_, then Executor::mu_).
  base::Mutex mu_;
  int64_t staged_ GUARDED_BY(mu_) = 0;                    // bytes written or reserved
  int total_ GUARDED_BY(mu_) = 0;                         // documents entered and not left
  std::map<std::string, int> documents_ GUARDED_BY(mu_);  // by printer, entered and not left
  std::deque<waiting> waiting_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace qb::agent
