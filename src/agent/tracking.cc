// Following spooled jobs until they leave the spooler: one status query per
// printer and poll interval, each on that printer's own status lane, so a
// printer whose queries are slow or never return delays only its own jobs'
// reports.
//
// Threads: trackJob from the job's lane thread or Run's caller (a repeated
// dispatch); trackLoop on a thread of its own while any job is tracked;
// queryPrinter on the printer's status lane; deletions on the printer's
// deletion lane. trackMu_ guards tracked_, querying_ and trackerRunning_;
// reports are made after it is released.
#include "agent/agent.h"
#include "agent/executor.h"
#include "agent/internal.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_name.h"

namespace qb::agent {

using base::ContextPtr;
using base::Error;
using gateway::JobStatusData;

namespace {

constexpr int kMaxStatusFailures = 10;

std::string statusLane(const std::string& printer) {
  return "status:" + printer;
}
// Where outcomes decided by the tracker itself are reported, so that taking
// the agent's locks and the status observer never delay the next round of
// queries.
const char* const kTrackerReportLane = "tracker-reports";

}  // namespace

void Agent::trackJob(const ContextPtr& jobCtx, const std::string& jobID,
                     const std::shared_ptr<jobState>& st, const std::string& printer,
                     const std::string& handle) {
  if (jobCtx->Done()) {
    // Cancelled while it was being submitted: the spooler job goes at once.
    deleteSpooled(jobID, printer, handle, true);
    return;
  }
  bool start = false;
  {
    base::MutexLock lock(trackMu_);
    auto firstPoll = clock_->Steady() + timing_.spoolPollInterval;
    tracked_.insert_or_assign(jobID, trackedJob{jobCtx, st, printer, handle, firstPoll});
    start = !trackerRunning_;
    trackerRunning_ = true;
  }
  if (start && !spawn([this] { trackLoop(); })) {
    // Out of threads: the next job tracked tries again.
    base::MutexLock lock(trackMu_);
    trackerRunning_ = false;
  }
  // A cancellation that came while the job was being added finds it tracked
  // or finds its context over; check the latter.
  if (jobCtx->Done()) untrackCancelled(jobID);
}

void Agent::untrackCancelled(const std::string& jobID) {
  std::string printer, handle;
  {
    base::MutexLock lock(trackMu_);
    auto it = tracked_.find(jobID);
    if (it == tracked_.end() || !it->second.jobCtx->Done()) return;
    printer = it->second.printer;
    handle = it->second.handle;
    tracked_.erase(it);
  }
  deleteSpooled(jobID, printer, handle, true);
}

void Agent::deleteSpooled(const std::string& jobID, const std::string& printer,
                          const std::string& handle, bool cancelledByService) {
  // The agent shutting down leaves the job with the spooler.
  if (lifetime_->Done()) return;
  // On the printer's deletion lane, under a limit of its own since the job's
  // context is over: a slow spooler delays neither the queries nor the
  // session reading the cancellation, and a stuck one holds one thread.
  side_->Post(deletionLane(printer), [this, jobID, handle, cancelledByService] {
    auto cancelCtx = base::Context::WithTimeout(base::Context::Background(), timing_.cancelTimeout);
    Error err = spooler_->Cancel(cancelCtx, handle);
    if (err) logger_->Warn("cancel spooled job", {{"job_id", jobID}, {"error", err}});
    // A job deleted because it was reported failed keeps that outcome in the
    // ledger, delivered or not. A failed deletion leaves the cancel to the
    // next start.
    if (cancelledByService && !err) {
      recordThen(
          jobID, "cancelled", [this, jobID] { return ledger_->Cancelled(jobID); }, nullptr);
    }
  });
}

void Agent::trackLoop() {
  base::NameThread("qb-tracker");
  auto next = clock_->Steady() + timing_.spoolPollInterval;
  for (;;) {
    // The agent shuts down: the jobs stay with the spooler.
    if (!base::SleepUntil(*clock_, lifetime_, next)) return;
    auto now = clock_->Steady();
    // Each printer with jobs due and no query in flight is asked once; a job
    // added since the last round waits a full interval before its first poll.
    struct dueJobs {
      std::vector<std::string> ids, handles;
    };
    std::map<std::string, dueJobs> due;
    std::vector<std::function<void()>> outcomes;
    {
      base::MutexLock lock(trackMu_);
      if (tracked_.empty()) {
        trackerRunning_ = false;
        return;
      }
      for (auto it = tracked_.begin(); it != tracked_.end();) {
        trackedJob& t = it->second;
        if (t.firstPoll > now || t.jobCtx->Done()) {
          ++it;
          continue;
        }
        auto inFlight = querying_.find(t.printer);
        if (inFlight == querying_.end()) {
          due[t.printer].ids.push_back(it->first);
          due[t.printer].handles.push_back(t.handle);
          ++it;
          continue;
        }
        if (now - inFlight->second < timing_.statusTimeout) {
          ++it;
          continue;
        }
        // The printer's query is overdue: for its jobs, a failed query at
        // every poll until it returns, and lost after ten as any failure.
        t.lastError =
            Error::New("status query of printer " + base::Quote(t.printer) +
                       " did not return within " + base::FormatDuration(timing_.statusTimeout));
        if (++t.failures >= kMaxStatusFailures) {
          outcomes.push_back(
              [this, ctx = t.jobCtx, jobID = it->first, st = t.st, err = t.lastError] {
                failJob(ctx, jobID, st, std::string(gateway::kCodeSpoolError),
                        "Lost track of the job in the local spooler: " + err.Message());
              });
          it = tracked_.erase(it);
          continue;
        }
        ++it;
      }
      for (const auto& [printer, jobs] : due) querying_[printer] = now;
    }
    for (auto& outcome : outcomes) side_->Post(kTrackerReportLane, std::move(outcome));
    for (auto& [printer, jobs] : due) {
      bool posted =
          side_->Post(statusLane(printer), [this, printer = printer, ids = std::move(jobs.ids),
                                            handles = std::move(jobs.handles)]() mutable {
            queryPrinter(printer, std::move(ids), std::move(handles));
          }) != 0;
      if (!posted) return;  // the agent is stopping
    }

    // One round at a time: a round that overran its interval is followed by
    // the next at once, further missed ticks are dropped.
    next += timing_.spoolPollInterval;
    now = clock_->Steady();
    if (next < now) next = now;
  }
}

void Agent::queryPrinter(const std::string& printer, std::vector<std::string> jobIDs,
                         std::vector<std::string> handles) {
  // A spooler that honours the limit answers with an error in time; one
  // that does not is counted overdue by the tracker meanwhile.
  auto queryCtx = base::Context::WithTimeout(lifetime_, timing_.statusTimeout);
  auto statuses = spooler_->Statuses(queryCtx, handles);
  if (lifetime_->Done()) return;

  // What the query decided, carried out after the lock: reports take mu_
  // and write to the ledger.
  std::vector<std::function<void()>> outcomes;
  {
    base::MutexLock lock(trackMu_);
    querying_.erase(printer);
    for (size_t i = 0; i < jobIDs.size() && i < statuses.size(); ++i) {
      auto it = tracked_.find(jobIDs[i]);
      if (it == tracked_.end() || it->second.handle != handles[i]) continue;
      trackedJob& t = it->second;
      const std::string& jobID = it->first;
      if (t.jobCtx->Done()) continue;  // cancelled: untrackCancelled has it
      const auto& status = statuses[i];
      if (!status.ok()) {
        if (queryCtx->Done() && !lifetime_->Done()) {
          t.lastError =
              Error::Wrap("status query of printer " + base::Quote(printer), status.error());
        } else {
          t.lastError = status.error();
        }
        if (++t.failures >= kMaxStatusFailures) {
          outcomes.push_back([this, ctx = t.jobCtx, jobID, st = t.st, err = t.lastError] {
            failJob(ctx, jobID, st, std::string(gateway::kCodeSpoolError),
                    "Lost track of the job in the local spooler: " + err.Message());
          });
          tracked_.erase(it);
        }
        continue;
      }
      switch (*status) {
        case spooler::SpoolStatus::kPrinting:
          if (!t.printing) {
            outcomes.push_back([this, jobID, st = t.st] {
              report(jobID, st,
                     JobStatusData{jobID, std::string(gateway::kStatusPrinting), std::nullopt,
                                   std::nullopt});
            });
            t.printing = true;
          }
          t.failures = 0;
          break;
        case spooler::SpoolStatus::kPending:
          t.failures = 0;
          break;
        case spooler::SpoolStatus::kDone:
          outcomes.push_back([this, jobID, st = t.st] {
            report(jobID, st,
                   JobStatusData{jobID, std::string(gateway::kStatusSucceeded), std::nullopt,
                                 std::string(gateway::kConfidenceSpooler)});
            // The one line that tells a reader of the log the job's
            // outcome, even when no session was there to carry it.
            logger_->Info("job: finished",
                          {{"job_id", jobID}, {"status", gateway::kStatusSucceeded}});
          });
          tracked_.erase(it);
          break;
        case spooler::SpoolStatus::kCanceled:
        case spooler::SpoolStatus::kAborted:
          // The job left the spooler without printing: that is no success.
          outcomes.push_back([this, ctx = t.jobCtx, jobID, st = t.st, s = *status] {
            failJob(ctx, jobID, st, std::string(gateway::kCodeSpoolError),
                    std::string("The local spooler reports the job ") +
                        (s == spooler::SpoolStatus::kCanceled ? "canceled" : "aborted") +
                        " before it printed.");
          });
          tracked_.erase(it);
          break;
        case spooler::SpoolStatus::kRemoved:
          // The printer went and took its queue with it: nothing says the
          // job printed.
          outcomes.push_back([this, ctx = t.jobCtx, jobID, st = t.st, printer] {
            failJob(ctx, jobID, st, std::string(gateway::kCodeSpoolError),
                    "The printer " + base::Quote(printer) +
                        " was removed from the local spooler before the job printed.");
          });
          tracked_.erase(it);
          break;
      }
    }
  }
  // A cancel that lands from here on is still seen: report() drops whatever
  // comes for a cancelled job.
  for (auto& outcome : outcomes) outcome();
}

}  // namespace qb::agent
