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
// step they guard (the dispatch before the spooler sees the job, the final
// outcome before it is sent); the mark that an outcome reached the service
// is not flushed, since losing it only sends the outcome once more.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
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
  int64_t updatedMs = 0;                          // Unix milliseconds of the last record
};

struct LedgerLimits {
  // Outcomes that reached the service are forgotten after this long, and
  // beyond this many (the oldest first). Jobs not yet final and outcomes not
  // yet delivered are never dropped.
  std::chrono::milliseconds retention{std::chrono::hours(24 * 30)};
  size_t maxFinished = 1000;
  // The file is rewritten with its live records once it grows past this.
  int64_t compactAbove = 4 << 20;
};

class Ledger {
 public:
  // Opens (creating it when missing, readable by the user only) and loads
  // the ledger at `path`, then rewrites it with its live records.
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
  // The final report was written to a session. Not flushed.
  base::Error Flushed(const std::string& jobID);
  // The service cancelled the job; it gets no outcome. On the disk when this
  // returns.
  base::Error Cancelled(const std::string& jobID);

  int64_t SizeForTesting() const;

  struct Private {};
  Ledger(Private, std::string path, base::LoggerPtr logger, LedgerLimits limits);

 private:
  base::Error append(const base::Json& record, bool sync);
  // Applies one record to the table; false when it does not make sense.
  bool apply(const base::Json& record);
  void dropExpiredLocked(int64_t nowMs);
  std::string encodeLocked() const;
  base::Error compactLocked();

  const std::string path_;
  const base::LoggerPtr logger_;
  const LedgerLimits limits_;

  mutable std::mutex mu_;  // guards everything below; never held across a flush
  std::shared_ptr<base::AppendFile> file_;
  int64_t size_ = 0;
  int64_t compactAt_ = 0;
  uint64_t order_ = 0;
  std::map<std::string, std::pair<uint64_t, LedgerJob>> jobs_;  // id -> (order, job)
  // Jobs whose outcome was delivered (or that were cancelled), oldest first:
  // beyond the limit the oldest are forgotten at once, so the table stays
  // bounded between rewrites of the file.
  std::deque<std::string> delivered_;
};

// The ledger's file beside the configuration file.
std::string LedgerPathFor(const std::string& configPath);

}  // namespace qb::agent
