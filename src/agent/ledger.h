// The job ledger: what the agent did with each job, kept on disk so that a
// crash, a reboot or an update neither prints a job twice nor loses an
// outcome.
//
// The file is an append-only log, one record a line: eight hex digits of the
// CRC-32 of the JSON that follows, a space, the JSON record, a line feed. An
// append either lands whole or leaves a torn last line, and a line whose
// checksum does not match is skipped (one WARN line at load for all of them),
// so every complete record before damage is kept. Once the file outgrows
// its bound it is rewritten with only the live records (write, flush, rename),
// which a crash leaves either old or new.
//
// Records that decide what happens after a crash are on the disk before the
// step they guard (the dispatch before anything can decide the job, the final
// outcome before it is sent, a cancel before the deletion it asks for); the
// mark that an outcome reached the service is not flushed, since losing it
// only sends the outcome once more. A final outcome or a cancel also stands
// for a job whose acceptance is missing, so neither is lost to a missing
// earlier record.
//
// Threads: any. Lookups (Find, Jobs) take only the table's lock, which is
// never held across a write, a flush or a rename, so the session's reading
// thread never waits on the disk; Flushed, called by the session's writer,
// never waits either.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "gateway/protocol.h"

namespace qb::agent {

// What the ledger knows of one job.
struct LedgerJob {
  std::string jobID;
  std::string printer;
  std::optional<std::string> handle;              // the spooler's handle, once spooled
  std::optional<gateway::JobStatusData> outcome;  // the final report, once final
  bool flushed = false;                           // the outcome reached a session
  bool cancelled = false;                         // the service cancelled it: no outcome
  // Cancelled, and its spooler job (if it reached the spooler) not yet known
  // to be deleted: the next start deletes it.
  bool cancelPending = false;
  int64_t updatedMs = 0;  // Unix milliseconds of the last record
};

struct LedgerLimits {
  // Outcomes that reached the service are forgotten after this long, and
  // beyond this many (the oldest first). Jobs not yet final and outcomes not
  // yet delivered are never dropped.
  std::chrono::milliseconds retention{std::chrono::hours(24 * 30)};
  // Each costs about 0.5 KB of memory while it is kept; past these, the
  // agent still knows the job by its fingerprint and does not print it
  // again, but can no longer repeat its outcome.
  size_t maxFinished = 2000;
  // The file is rewritten with its live records once it grows past this.
  int64_t compactAbove = 4 << 20;
};

class Ledger {
 public:
  // Opens (creating it when missing) and loads the ledger at `path`, then
  // rewrites it with its live records. The file is the user's only from then
  // on (0600, on Windows a user-only ACL), also when it was looser before.
  static base::Result<std::unique_ptr<Ledger>> Open(const std::string& path,
                                                    const base::LoggerPtr& logger,
                                                    LedgerLimits limits = {});

  // Every job the ledger holds, oldest record first.
  std::vector<LedgerJob> Jobs() const;
  std::optional<LedgerJob> Find(const std::string& jobID) const;

  // The job was accepted for `printer`; on the disk when this returns.
  base::Error Accepted(const std::string& jobID, const std::string& printer);
  // The spooler took it under `handle`; on the disk when this returns.
  base::Error Spooled(const std::string& jobID, const std::string& handle);
  // Its final report; on the disk when this returns.
  base::Error Final(const gateway::JobStatusData& outcome);
  // The final report was written to a session. Not flushed, and never
  // waits: while the file is busy (a rewrite, another append) the record is
  // left for the writer holding it.
  base::Error Flushed(const std::string& jobID);
  // The service cancelled the job; it gets no outcome, and its spooler job
  // is still to be deleted. On the disk when this returns.
  base::Error CancelRequested(const std::string& jobID);
  // The cancelled job's spooler job is gone (or it never reached the
  // spooler): nothing is left to do for it. On the disk when this returns.
  base::Error Cancelled(const std::string& jobID);

  int64_t SizeForTesting() const;

  struct Private {};
  Ledger(Private, std::string path, base::LoggerPtr logger, LedgerLimits limits);

 private:
  base::Error append(const base::Json& record, bool sync) EXCLUDES(ioMu_, mu_);
  // Writes the lines deferred by Flushed, then `line`; ioMu_ held.
  base::Error writeIoLocked(const std::string& line) REQUIRES(ioMu_) EXCLUDES(mu_);
  // Releases ioMu_, first writing what Flushed deferred meanwhile.
  void releaseIo() RELEASE(ioMu_) EXCLUDES(mu_);
  // Applies one record to the table (mu_ held); false when it does not
  // make sense.
  bool apply(const base::Json& record) REQUIRES(mu_);
  void dropExpiredLocked(int64_t nowMs) REQUIRES(mu_);
  std::string encodeLocked() const REQUIRES(mu_);
  // Rewrites the file with the table's live records; ioMu_ held, mu_ not.
  base::Error compactIoLocked() REQUIRES(ioMu_) EXCLUDES(mu_);

  const std::string path_;
  const base::LoggerPtr logger_;
  const LedgerLimits limits_;

  // Orders the writes to the file; guards file_, size_ and compactAt_. Held
  // across appends and rewrites; lookups never take it. Taken before mu_.
  mutable base::Mutex ioMu_ ACQUIRED_BEFORE(mu_);
  std::shared_ptr<base::AppendFile> file_ GUARDED_BY(ioMu_);
  int64_t size_ GUARDED_BY(ioMu_) = 0;
  int64_t compactAt_ GUARDED_BY(ioMu_) = 0;

  // Guards the table: everything below. Never held across the disk; a leaf.
  mutable base::Mutex mu_;
  std::vector<std::string> deferred_ GUARDED_BY(mu_);  // lines Flushed could not write at once
  uint64_t order_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::pair<uint64_t, LedgerJob>> jobs_
      GUARDED_BY(mu_);  // id -> (order, job)
  // Jobs whose outcome was delivered (or that were cancelled), oldest first:
  // beyond the limit the oldest are forgotten at once, so the table stays
  // bounded between rewrites of the file.
  std::deque<std::string> delivered_ GUARDED_BY(mu_);
};

// The ledger's file beside the configuration file.
std::string LedgerPathFor(const std::string& configPath);

}  // namespace qb::agent
