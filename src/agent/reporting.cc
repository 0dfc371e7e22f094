// Job status reports: each job's latest report kept in its jobState and
// offered to the live session; final reports held until a session wrote
// them, and offered again on every new one.
//
// Threads: report runs on the job's threads (lanes, the tracker's status
// lanes, the guards' lane); resendUnflushedLocked on Run's caller as a
// session is installed; onSent callbacks and offerPendingReports on the
// session's writer. Every field touched here is guarded by mu_; the ledger
// is written outside it.
#include "agent/agent.h"
#include "agent/internal.h"
#include "base/mutex.h"

namespace qb::agent {

using gateway::JobStatusData;

void Agent::report(const std::string& jobID, const std::shared_ptr<jobState>& st,
                   JobStatusData data) {
  bool final = data.Status == gateway::kStatusSucceeded || data.Status == gateway::kStatusFailed;
  if (final) {
    // Claimed before the disk is written: a cancel that comes first wins and
    // nothing is recorded; once claimed, the job counts as finished and a
    // later cancel changes nothing.
    {
      base::MutexLock lock(mu_);
      if (st->cancelled || st->final || st->finishing) return;
      st->finishing = true;
    }
    // On the disk before it can reach the service, behind the job's earlier
    // records; the caller does not wait for the disk.
    recordThen(
        jobID, "final", [this, data] { return ledger_->Final(data); },
        [this, jobID, st, data]() mutable { deliverFinal(jobID, st, std::move(data)); });
    return;
  }
  {
    base::MutexLock lock(mu_);
    // Nothing goes out for a job after its cancel, nor after its outcome.
    if (st->cancelled || st->final || st->finishing) return;
    st->lastReport = std::move(data);
    st->final = false;
    st->flushed = false;
    if (session_) queueReportLocked(session_, jobID, st);
  }
  notify();
}

void Agent::deliverFinal(const std::string& jobID, const std::shared_ptr<jobState>& st,
                         JobStatusData data) {
  {
    base::MutexLock lock(mu_);
    st->lastReport = std::move(data);
    st->final = true;
    st->finishing = false;
    st->flushed = false;
    status_.LastJob = clock_->Now();
    if (session_) queueReportLocked(session_, jobID, st);
  }
  notify();
}

void Agent::queueReportLocked(const std::shared_ptr<session>& s, const std::string& jobID,
                              const std::shared_ptr<jobState>& st) {
  auto msg =
      gateway::NewMessage(std::string(gateway::kTypeJobStatus), gateway::ToJSON(*st->lastReport));
  if (!msg.ok()) {
    logger_->Error("build job.status", {{"job_id", jobID}, {"error", msg.error()}});
    return;
  }
  outbound ob{std::move(*msg), nullptr};
  bool queued = false;
  if (!st->final) {
    queued = s->send.TrySend(std::move(ob));
  } else {
    queued = st->queued = s->send.TrySend(withFlushRecord(std::move(ob), jobID, st));
  }
  if (queued) {
    pendingReports_.erase(jobID);
  } else {
    pendingReports_.insert(jobID);
  }
}

outbound Agent::withFlushRecord(outbound ob, const std::string& jobID,
                                const std::shared_ptr<jobState>& st) {
  std::weak_ptr<Agent> weak = weak_from_this();
  ob.onSent = [weak, st, jobID] {
    auto self = weak.lock();
    if (!self) return;
    {
      base::MutexLock lock(self->mu_);
      st->flushed = true;
      st->queued = false;
      // The ledger answers for a delivered outcome from now on, and the
      // fingerprint in seen_ for as long as the process runs; the table
      // keeps only what is still in flight.
      if (self->ledger_ && st->final) {
        auto it = self->jobs_.find(jobID);
        if (it != self->jobs_.end() && it->second == st) self->jobs_.erase(it);
      }
    }
    // Never waits on the disk: the writer must go on to the next message.
    self->record(jobID, "flushed", [&] { return self->ledger_->Flushed(jobID); });
  };
  return ob;
}

void Agent::resendUnflushedLocked(const std::shared_ptr<session>& s) {
  // A new session's queue is empty: whatever a previous queue held is gone.
  for (const auto& [id, st] : jobs_) {
    if (st->final && !st->flushed) queueReportLocked(s, id, st);
  }
}

void Agent::offerPendingReports(const std::shared_ptr<session>& s) {
  base::MutexLock lock(mu_);
  if (session_ != s) return;
  while (!pendingReports_.empty() && s->send.Size() < s->send.Capacity()) {
    std::string id = *pendingReports_.begin();
    auto it = jobs_.find(id);
    const jobState* st = it == jobs_.end() ? nullptr : it->second.get();
    // Only the job's latest report goes, and a final one only until it is
    // written or waiting in the queue; a cancelled job's, never.
    if (!st || !st->lastReport || st->cancelled || (st->final && (st->flushed || st->queued))) {
      pendingReports_.erase(id);
      continue;
    }
    queueReportLocked(s, id, it->second);
    if (pendingReports_.count(id)) break;
  }
}

}  // namespace qb::agent
