// One print job from its dispatch to its last status report.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "agent/agent.h"
#include "base/file.h"
#include "base/scope.h"
#include "base/strings.h"

namespace qb::agent {

using base::ContextPtr;
using base::Error;
using gateway::JobDispatchData;
using gateway::JobStatusData;

namespace {
constexpr int kMaxStatusFailures = 10;

// What the spooler keeps with a job to find it again after a crash.
std::string spoolTag(const std::string& jobID) {
  return "qbagent-job:" + jobID;
}
}  // namespace

std::shared_ptr<jobState> finishedJobState(const gateway::JobStatusData& outcome) {
  auto st = std::make_shared<jobState>();
  st->cancel = [] {};
  st->lastReport = outcome;
  st->final = true;
  return st;
}

void Agent::record(const std::string& jobID, const char* step,
                   const std::function<base::Error()>& write) {
  if (!ledger_) return;
  if (Error err = write()) {
    logger_->Warn("ledger: record failed", {{"job_id", jobID}, {"step", step}, {"error", err}});
  }
}

void Agent::handleDispatch(const JobDispatchData& d) {
  // Read before taking the lock: the ledger may be writing.
  std::optional<LedgerJob> known = ledger_ ? ledger_->Find(d.JobID) : std::nullopt;
  std::shared_ptr<jobState> st;
  ContextPtr jobCtx;
  bool track = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = jobs_.find(d.JobID);
    if (it != jobs_.end()) {
      // The service asks again: answer with what we know, never print twice.
      if (it->second->lastReport && session_) queueReportLocked(session_, d.JobID, it->second);
      return;
    }
    if (known && known->outcome) {
      // Finished before (in this process or an earlier one): the recorded
      // outcome is the answer.
      st = finishedJobState(*known->outcome);
      jobs_.emplace(d.JobID, st);
      if (session_) queueReportLocked(session_, d.JobID, st);
      return;
    }
    if (known && known->cancelled) {
      logger_->Info("job dispatched again after it was cancelled; ignored", {{"job_id", d.JobID}});
      return;
    }
    // A job lives under the agent's lifetime, not the session's or the run
    // loop's: neither a lost session nor the end of Run stops it.
    if (lifetime_->Done()) return;
    jobCtx = base::Context::WithCancel(lifetime_);
    st = std::make_shared<jobState>();
    st->cancel = cancelFunction(jobCtx, d.JobID);
    jobs_.emplace(d.JobID, st);
    // The spooler took it in an earlier process: follow it, do not print it again.
    track = known && known->handle;
  }
  if (track) {
    logger_->Info("job dispatched again; following it in the spooler",
                  {{"job_id", d.JobID}, {"handle", *known->handle}});
    trackJob(jobCtx, d.JobID, st, *known->handle);
    notify();
    return;
  }
  logger_->Info("job dispatched", {{"job_id", d.JobID}, {"printer", d.PrinterSystemName}});
  runJob(jobCtx, st, d, known.has_value());
  notify();
}

std::function<void()> Agent::cancelFunction(const ContextPtr& jobCtx, const std::string& jobID) {
  return [this, jobCtx, jobID] {
    jobCtx->Cancel();
    untrackCancelled(jobID);
  };
}

std::optional<std::string> Agent::findInterrupted(const ContextPtr& jobCtx,
                                                  const JobDispatchData& d) {
  auto found = spooler_->FindByTag(jobCtx, d.PrinterSystemName, spoolTag(d.JobID));
  if (found.ok() && *found) {
    logger_->Info("job: found in the spooler from an earlier attempt; following it",
                  {{"job_id", d.JobID}, {"handle", **found}});
    record(d.JobID, "spooled", [&] { return ledger_->Spooled(d.JobID, **found); });
    return *found;
  }
  if (!found.ok()) {
    logger_->Warn("job: an earlier attempt ended before the spooler confirmed it; submitting again",
                  {{"job_id", d.JobID}, {"error", found.error()}});
  }
  return std::nullopt;
}

void Agent::runJob(const ContextPtr& jobCtx, const std::shared_ptr<jobState>& st,
                   const JobDispatchData& d, bool resume) {
  auto jobLogger = logger_->With(
      {{"job_id", d.JobID}, {"printer", d.PrinterSystemName}, {"format", d.Content.Format}});
  // Whichever comes first decides the job: the execution's result, or its
  // guard running out. The other is only logged.
  auto decided = std::make_shared<std::atomic<bool>>(false);
  auto doc = std::make_shared<stagedDocument>();
  auto execute = [this, jobCtx, st, d, jobLogger, decided, resume, doc] {
    std::optional<std::string> spooledBefore;
    if (resume) {
      spooledBefore = findInterrupted(jobCtx, d);
    } else {
      // On the disk before the spooler can see the job: after a crash, the
      // ledger tells a job that may have printed from one that never
      // started. Written here, not on the session's reading thread, which
      // must not wait on the disk.
      record(d.JobID, "accepted", [&] { return ledger_->Accepted(d.JobID, d.PrinterSystemName); });
    }
    submitResult result;
    if (spooledBefore) {
      result.handle = *spooledBefore;
    } else {
      result = executeJob(jobCtx, d, jobLogger, *doc);
    }
    if (decided->exchange(true)) {
      jobLogger->Warn("abandoned job execution finally returned",
                      {{"handle", result.handle}, {"error", result.err}});
      return;
    }
    if (spooledBefore) {
      // Reported "sent" by the earlier process, or never: either way the
      // spooler has it and only its outcome is left to tell.
      trackJob(jobCtx, d.JobID, st, result.handle);
      return;
    }
    finishExecution(jobCtx, st, d, result);
  };
  // Cancelling the job does not hurry the guard: it acts through the
  // execution's own steps.
  auto onStuck = [this, jobCtx, st, id = d.JobID, decided] {
    if (decided->exchange(true) || lifetime_->Done()) return;
    failJob(jobCtx, id, st, std::string(gateway::kCodeSpoolError),
            "The job did not reach the local spooler within " +
                base::FormatDuration(timing_.spoolTimeout) +
                "; a driver or network call appears to be stuck.");
  };
  // A download that waits on the network holds no worker: the transport
  // multiplexes it, and the job takes a worker once its document is on disk.
  // The guard then covers staging and submitting; the download has the HTTP
  // client's own time limit. A resumed job asks the spooler first, so it
  // fetches (if it must) on its worker.
  if (resume || !client_->FetchesWithoutThread()) {
    executor_->Post(d.PrinterSystemName, std::move(execute), std::move(onStuck));
    return;
  }
  jobLogger->Info("job: fetching content");
  holdTask();
  struct fetching {
    std::function<void()> execute;
    std::function<void()> onStuck;
    std::shared_ptr<stagedDocument> doc;
  };
  auto pending = std::make_shared<fetching>(fetching{std::move(execute), std::move(onStuck), doc});
  client_->StartContentFetch(
      jobCtx, d.JobID, d.Content, [doc](std::string_view bytes) { return doc->Write(bytes); },
      [self = shared_from_this(), pending, key = d.PrinterSystemName](Error err) mutable {
        pending->doc->fetched = true;
        pending->doc->fetchErr = err;
        // Dropped (the agent is stopping) or not, nothing of the job stays
        // behind once the count drops: the staged file goes with `pending`.
        self->executor_->Post(key, std::move(pending->execute), std::move(pending->onStuck));
        pending.reset();
        self->releaseTask();
      });
}

void Agent::finishExecution(const ContextPtr& jobCtx, const std::shared_ptr<jobState>& st,
                            const JobDispatchData& d, const submitResult& result) {
  // Shutting down: nothing more is reported, the ledger holds the rest.
  if (lifetime_->Done()) return;
  if (!result.failCode.empty()) {
    if (jobCtx->Done()) {
      // Cancelled by the service.
      record(d.JobID, "cancelled", [&] { return ledger_->Cancelled(d.JobID); });
      return;
    }
    failJob(jobCtx, d.JobID, st, result.failCode, result.failMsg);
    return;
  }
  report(d.JobID, st,
         JobStatusData{d.JobID, std::string(gateway::kStatusSent), std::nullopt, std::nullopt});
  trackJob(jobCtx, d.JobID, st, result.handle);
}

stagedDocument::~stagedDocument() {
  if (!path.empty()) (void)base::RemoveFile(path);
}

Error stagedDocument::Write(std::string_view data) {
  if (!file) {
    auto created = base::NewFile::CreateTemp(base::TempDir(), "qbjob-");
    if (!created.ok()) {
      stageErr = created.error();
      return stageErr;
    }
    file = std::move(*created);
    path = file->Path();
  }
  if (Error err = file->Write(data)) {
    stageErr = err;
    return err;
  }
  bytes += data.size();
  return Error();
}

void stagedDocument::Remove(const base::LoggerPtr& logger) {
  file.reset();
  if (path.empty()) return;
  if (Error err = base::RemoveFile(path)) {
    logger->Warn("job: staged document left behind", {{"error", err}});
  }
  path.clear();
}

void Agent::fetchNow(const ContextPtr& jobCtx, const JobDispatchData& d, stagedDocument& doc) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  client_->StartContentFetch(
      jobCtx, d.JobID, d.Content, [&doc](std::string_view bytes) { return doc.Write(bytes); },
      [&](Error err) {
        std::lock_guard<std::mutex> lock(mu);
        doc.fetchErr = err;
        done = true;
        cv.notify_all();
      });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  doc.fetched = true;
}

submitResult Agent::executeJob(const ContextPtr& jobCtx, const JobDispatchData& d,
                               const base::LoggerPtr& jobLogger, stagedDocument& doc) {
  auto fail = [&](std::string_view code, const std::string& prefix, const Error& err) {
    return submitResult{"", std::string(code), prefix + err.Message(), err};
  };
  // The staged copy goes whatever the outcome, before the result is acted on.
  base::ScopeExit removeStaged([&doc, &jobLogger] { doc.Remove(jobLogger); });

  if (!doc.fetched) {
    jobLogger->Info("job: fetching content");
    fetchNow(jobCtx, d, doc);
  }
  // A disk that refused the bytes also ended the download: that is the cause.
  if (doc.stageErr) {
    return fail(gateway::kCodeSpoolError, "Could not stage the document locally: ", doc.stageErr);
  }
  if (doc.fetchErr) {
    return fail(gateway::kCodeContentUnavailable,
                "Could not fetch the job's document: ", doc.fetchErr);
  }
  jobLogger->Info("job: content fetched", {{"bytes", doc.bytes}});

  if (!doc.file && doc.Write("")) {
    return fail(gateway::kCodeSpoolError, "Could not stage the document locally: ", doc.stageErr);
  }
  // A close can be where a full disk or a network folder reports the write
  // failed; a document whose close failed may be cut short, so it is not spooled.
  if (Error closeErr = doc.file->Close()) {
    return fail(gateway::kCodeSpoolError, "Could not stage the document locally: ", closeErr);
  }

  jobLogger->Info("job: submitting to spooler");
  spooler::SubmitRequest req;
  req.PrinterSystemName = d.PrinterSystemName;
  req.Title = d.Title.value_or("");
  req.Copies = d.Copies;
  req.Format = d.Content.Format;
  req.Options = d.Options;
  req.Path = doc.path;
  req.Tag = spoolTag(d.JobID);
  auto handle = spooler_->Submit(jobCtx, req);
  if (!handle.ok()) {
    return fail(gateway::kCodeSpoolError, "The local spooler rejected the job: ", handle.error());
  }
  jobLogger->Info("job: spooled", {{"handle", *handle}});
  record(d.JobID, "spooled", [&] { return ledger_->Spooled(d.JobID, *handle); });
  return submitResult{*handle, "", "", Error()};
}

void Agent::trackJob(const ContextPtr& jobCtx, const std::string& jobID,
                     const std::shared_ptr<jobState>& st, const std::string& handle) {
  if (jobCtx->Done()) {
    // Cancelled while it was being submitted: the spooler job goes at once.
    deleteSpooled(jobID, handle);
    return;
  }
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(trackMu_);
    auto firstPoll = std::chrono::steady_clock::now() + timing_.spoolPollInterval;
    tracked_.insert_or_assign(jobID, trackedJob{jobCtx, st, handle, firstPoll});
    start = !trackerRunning_;
    trackerRunning_ = true;
  }
  if (start) spawn([this] { trackLoop(); });
  // A cancellation that came while the job was being added finds it tracked
  // or finds its context over; check the latter.
  if (jobCtx->Done()) untrackCancelled(jobID);
}

void Agent::untrackCancelled(const std::string& jobID) {
  std::string handle;
  {
    std::lock_guard<std::mutex> lock(trackMu_);
    auto it = tracked_.find(jobID);
    if (it == tracked_.end() || !it->second.jobCtx->Done()) return;
    handle = it->second.handle;
    tracked_.erase(it);
  }
  deleteSpooled(jobID, handle);
}

void Agent::deleteSpooled(const std::string& jobID, const std::string& handle) {
  // The agent shutting down leaves the job with the spooler.
  if (lifetime_->Done()) return;
  // Its own task, under a limit of its own since the job's context is over:
  // a slow spooler call neither delays the sweeps nor the session reading
  // the cancellation.
  spawn([this, jobID, handle] {
    auto cancelCtx = base::Context::WithTimeout(base::Context::Background(), timing_.cancelTimeout);
    if (Error err = spooler_->Cancel(cancelCtx, handle)) {
      logger_->Warn("cancel spooled job", {{"job_id", jobID}, {"error", err}});
    }
    record(jobID, "cancelled", [&] { return ledger_->Cancelled(jobID); });
  });
}

void Agent::trackLoop() {
  auto next = std::chrono::steady_clock::now() + timing_.spoolPollInterval;
  for (;;) {
    // The agent shuts down: the jobs stay with the spooler.
    if (!lifetime_->SleepUntil(next)) return;
    auto now = std::chrono::steady_clock::now();
    // Every job due is asked about in one sweep; a job added since the last
    // one waits a full interval before its first poll.
    std::vector<std::string> ids, handles;
    {
      std::lock_guard<std::mutex> lock(trackMu_);
      if (tracked_.empty()) {
        trackerRunning_ = false;
        return;
      }
      for (const auto& [id, t] : tracked_) {
        if (t.firstPoll > now) continue;
        ids.push_back(id);
        handles.push_back(t.handle);
      }
    }
    std::vector<base::Result<spooler::SpoolStatus>> statuses;
    if (!handles.empty()) statuses = spooler_->Statuses(lifetime_, handles);
    if (lifetime_->Done()) return;

    // What the sweep decided, carried out after the lock: reports take mu_
    // and write to the ledger.
    std::vector<std::function<void()>> outcomes;
    {
      std::lock_guard<std::mutex> lock(trackMu_);
      for (size_t i = 0; i < ids.size() && i < statuses.size(); ++i) {
        auto it = tracked_.find(ids[i]);
        if (it == tracked_.end() || it->second.handle != handles[i]) continue;
        trackedJob& t = it->second;
        const std::string& jobID = it->first;
        if (t.jobCtx->Done()) continue;  // cancelled: untrackCancelled has it
        const auto& status = statuses[i];
        if (!status.ok()) {
          if (++t.failures >= kMaxStatusFailures) {
            outcomes.push_back([this, ctx = t.jobCtx, jobID, st = t.st, err = status.error()] {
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
        }
      }
    }
    for (auto& outcome : outcomes) outcome();

    // One sweep at a time: a sweep that overran its interval is followed by
    // the next at once, further missed ticks are dropped.
    next += timing_.spoolPollInterval;
    now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

void Agent::failJob(const ContextPtr& jobCtx, const std::string& jobID,
                    const std::shared_ptr<jobState>& st, const std::string& code,
                    const std::string& message) {
  if (jobCtx->Done()) return;
  logger_->Warn("job failed", {{"job_id", jobID}, {"code", code}, {"message", message}});
  report(jobID, st,
         JobStatusData{jobID, std::string(gateway::kStatusFailed),
                       gateway::JobStatusError{code, message}, std::nullopt});
}

}  // namespace qb::agent
