// One print job from its dispatch to its last status report.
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
    st->cancel = [jobCtx] { jobCtx->Cancel(); };
    jobs_.emplace(d.JobID, st);
    // The spooler took it in an earlier process: follow it, do not print it again.
    track = known && known->handle;
  }
  if (track) {
    logger_->Info("job dispatched again; following it in the spooler",
                  {{"job_id", d.JobID}, {"handle", *known->handle}});
    spawn([this, jobCtx, st, id = d.JobID, handle = *known->handle] {
      trackJob(jobCtx, id, st, handle);
    });
    notify();
    return;
  }
  logger_->Info("job dispatched", {{"job_id", d.JobID}, {"printer", d.PrinterSystemName}});
  if (known) {
    // An earlier process accepted it and stopped before it recorded the
    // spooler's answer: the spooler may hold the job already.
    spawn([this, jobCtx, st, d] { resumeInterrupted(jobCtx, st, d); });
  } else {
    spawn([this, jobCtx, st, d] { runJob(jobCtx, st, d); });
  }
  notify();
}

void Agent::resumeInterrupted(const ContextPtr& jobCtx, const std::shared_ptr<jobState>& st,
                              const JobDispatchData& d) {
  auto found = spooler_->FindByTag(jobCtx, d.PrinterSystemName, spoolTag(d.JobID));
  if (found.ok() && *found) {
    logger_->Info("job: found in the spooler from an earlier attempt; following it",
                  {{"job_id", d.JobID}, {"handle", **found}});
    record(d.JobID, "spooled", [&] { return ledger_->Spooled(d.JobID, **found); });
    trackJob(jobCtx, d.JobID, st, **found);
    return;
  }
  if (!found.ok()) {
    logger_->Warn("job: an earlier attempt ended before the spooler confirmed it; submitting again",
                  {{"job_id", d.JobID}, {"error", found.error()}});
  }
  runJob(jobCtx, st, d);
}

void Agent::runJob(const ContextPtr& jobCtx, const std::shared_ptr<jobState>& st,
                   const JobDispatchData& d) {
  // On the disk before the spooler can see the job: after a crash, the ledger
  // tells a job that may have printed from one that never started.
  record(d.JobID, "accepted", [&] { return ledger_->Accepted(d.JobID, d.PrinterSystemName); });
  auto jobLogger = logger_->With(
      {{"job_id", d.JobID}, {"printer", d.PrinterSystemName}, {"format", d.Content.Format}});
  // Room for one result, so the execution task never waits to deliver it,
  // even when nobody listens any more.
  auto results = std::make_shared<base::Chan<submitResult>>(1);
  spawn([this, jobCtx, d, jobLogger, results] { executeJob(jobCtx, d, jobLogger, results); });

  // Cancelling the job does not end this wait: it acts through the
  // execution task's steps.
  auto timer = base::Context::WithTimeout(lifetime_, timing_.spoolTimeout);
  auto result = results->Receive(timer);
  if (!result && lifetime_->Done()) return;
  if (!result) {
    failJob(jobCtx, d.JobID, st, std::string(gateway::kCodeSpoolError),
            "The job did not reach the local spooler within " +
                base::FormatDuration(timing_.spoolTimeout) +
                "; a driver or network call appears to be stuck.");
    spawn([this, jobLogger, results] {
      auto late = results->Receive(lifetime_);
      if (!late) return;
      jobLogger->Warn("abandoned job execution finally returned",
                      {{"handle", late->handle}, {"error", late->err}});
    });
    return;
  }
  if (!result->failCode.empty()) {
    if (jobCtx->Done()) {
      // Cancelled by the service, unless the agent is shutting down.
      if (!lifetime_->Done()) {
        record(d.JobID, "cancelled", [&] { return ledger_->Cancelled(d.JobID); });
      }
      return;
    }
    failJob(jobCtx, d.JobID, st, result->failCode, result->failMsg);
    return;
  }
  report(d.JobID, st,
         JobStatusData{d.JobID, std::string(gateway::kStatusSent), std::nullopt, std::nullopt});
  trackJob(jobCtx, d.JobID, st, result->handle);
}

void Agent::executeJob(const ContextPtr& jobCtx, const JobDispatchData& d,
                       const base::LoggerPtr& jobLogger,
                       const std::shared_ptr<base::Chan<submitResult>>& results) {
  auto fail = [&](std::string_view code, const std::string& prefix, const Error& err) {
    results->TrySend(submitResult{"", std::string(code), prefix + err.Message(), err});
  };

  jobLogger->Info("job: fetching content");
  auto doc = fetchContent(jobCtx, d);
  if (!doc.ok()) {
    fail(gateway::kCodeContentUnavailable, "Could not fetch the job's document: ", doc.error());
    return;
  }
  jobLogger->Info("job: content fetched", {{"bytes", doc->size()}});

  auto file = base::NewFile::CreateTemp(base::TempDir(), "qbjob-");
  if (!file.ok()) {
    fail(gateway::kCodeSpoolError, "Could not stage the document locally: ", file.error());
    return;
  }
  // Declared before any result is delivered, so it runs after the delivery.
  std::string path = (*file)->Path();
  base::ScopeExit removeStaged([&path, &jobLogger] {
    if (Error err = base::RemoveFile(path)) {
      jobLogger->Warn("job: staged document left behind", {{"error", err}});
    }
  });

  Error writeErr = (*file)->Write(*doc);
  // A close can be where a full disk or a network folder reports the write
  // failed; a document whose close failed may be cut short, so it is not spooled.
  Error closeErr = (*file)->Close();
  if (!writeErr) writeErr = closeErr;
  // The bytes are on disk; drop the in-memory copy before the spooler reads them.
  std::string().swap(*doc);
  if (writeErr) {
    fail(gateway::kCodeSpoolError, "Could not stage the document locally: ", writeErr);
    return;
  }

  jobLogger->Info("job: submitting to spooler");
  spooler::SubmitRequest req;
  req.PrinterSystemName = d.PrinterSystemName;
  req.Title = d.Title.value_or("");
  req.Copies = d.Copies;
  req.Format = d.Content.Format;
  req.Options = d.Options;
  req.Path = path;
  req.Tag = spoolTag(d.JobID);
  auto handle = spooler_->Submit(jobCtx, req);
  if (!handle.ok()) {
    fail(gateway::kCodeSpoolError, "The local spooler rejected the job: ", handle.error());
    return;
  }
  jobLogger->Info("job: spooled", {{"handle", *handle}});
  record(d.JobID, "spooled", [&] { return ledger_->Spooled(d.JobID, *handle); });
  results->TrySend(submitResult{*handle, "", "", Error()});
}

base::Result<std::string> Agent::fetchContent(const ContextPtr& jobCtx, const JobDispatchData& d) {
  if (d.Content.URL) return client_->FetchURLContent(jobCtx, *d.Content.URL, d.Content.FetchAuth);
  if (d.Content.Inline) return client_->FetchInlineContent(jobCtx, d.JobID);
  return Error::New("dispatch carried neither a url nor inline content");
}

void Agent::trackJob(const ContextPtr& jobCtx, const std::string& jobID,
                     const std::shared_ptr<jobState>& st, const std::string& handle) {
  int failures = 0;
  bool printing = false;
  auto next = std::chrono::steady_clock::now() + timing_.spoolPollInterval;
  for (;;) {
    if (!jobCtx->SleepUntil(next)) {
      // The agent shuts down: the job stays with the spooler.
      if (lifetime_->Done()) return;
      // Cancelled: delete the spooler job under a limit of its own, since
      // the job's context is already over.
      auto cancelCtx =
          base::Context::WithTimeout(base::Context::Background(), timing_.cancelTimeout);
      if (Error err = spooler_->Cancel(cancelCtx, handle)) {
        logger_->Warn("cancel spooled job", {{"job_id", jobID}, {"error", err}});
      }
      record(jobID, "cancelled", [&] { return ledger_->Cancelled(jobID); });
      return;
    }
    next += timing_.spoolPollInterval;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;

    auto status = spooler_->Status(jobCtx, handle);
    if (!status.ok()) {
      if (jobCtx->Done()) continue;
      if (++failures >= kMaxStatusFailures) {
        failJob(jobCtx, jobID, st, std::string(gateway::kCodeSpoolError),
                "Lost track of the job in the local spooler: " + status.error().Message());
        return;
      }
      continue;
    }
    switch (*status) {
      case spooler::SpoolStatus::kPrinting:
        if (!printing) {
          report(jobID, st,
                 JobStatusData{jobID, std::string(gateway::kStatusPrinting), std::nullopt,
                               std::nullopt});
          printing = true;
        }
        failures = 0;
        break;
      case spooler::SpoolStatus::kDone:
        report(jobID, st,
               JobStatusData{jobID, std::string(gateway::kStatusSucceeded), std::nullopt,
                             std::string(gateway::kConfidenceSpooler)});
        // The one line that tells a reader of the log the job's outcome, even
        // when no session was there to carry it.
        logger_->Info("job: finished", {{"job_id", jobID}, {"status", gateway::kStatusSucceeded}});
        return;
      case spooler::SpoolStatus::kPending:
        failures = 0;
        break;
      case spooler::SpoolStatus::kCanceled:
      case spooler::SpoolStatus::kAborted:
        // The job left the spooler without printing: that is no success.
        failJob(jobCtx, jobID, st, std::string(gateway::kCodeSpoolError),
                std::string("The local spooler reports the job ") +
                    (*status == spooler::SpoolStatus::kCanceled ? "canceled" : "aborted") +
                    " before it printed.");
        return;
    }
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
