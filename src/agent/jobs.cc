// One print job from its dispatch until the spooler has it: the guard that
// runs from the dispatch, the download, the wait for a thread in the
// printer's lane, staging and submitting.
//
// Threads: handleDispatch runs on Run's caller, the session's reading thread,
// so nothing it calls waits on the disk, the network or the spooler. A
// download's callbacks run on the transport's thread; execute runs on a
// thread of the job's printer lane; guardExpired on the side lane of the
// guards (the deadline thread only posts it there). mu_ guards the table and
// the report fields; a jobRun's own mutex guards its waiting task.
#include <condition_variable>
#include <mutex>

#include "agent/agent.h"
#include "agent/executor.h"
#include "agent/internal.h"
#include "agent/staging_gate.h"
#include "base/disk.h"
#include "base/file.h"
#include "base/scope.h"
#include "base/strings.h"

namespace qb::agent {

using base::ContextPtr;
using base::Error;
using gateway::JobDispatchData;
using gateway::JobStatusData;

namespace {

// The side lane on which guards fail their jobs: one thread, so that a
// burst of jobs timing out together costs no burst of threads.
const char* const kGuardLane = "guards";

// How long the staging folder's free space is taken as known.
constexpr std::chrono::seconds kFreeSpaceAge{5};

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

void Agent::UseLedger(std::shared_ptr<Ledger> ledger) {
  ledger_ = std::move(ledger);
  for (const LedgerJob& j : ledger_->Jobs()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.Insert(j.jobID);
    }
    if (j.cancelled || (j.outcome && j.flushed)) continue;
    if (j.outcome) {
      // Decided before the restart and never delivered: the first session sends it.
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.emplace(j.jobID, finishedJobState(*j.outcome));
      continue;
    }
    if (!j.handle) continue;  // never confirmed by the spooler: decided at the next dispatch
    // In the spooler and not final: followed again until it is.
    auto st = std::make_shared<jobState>();
    auto jobCtx = base::Context::WithCancel(lifetime_);
    st->cancel = cancelFunction(jobCtx, j.jobID);
    {
      std::lock_guard<std::mutex> lock(mu_);
      jobs_.emplace(j.jobID, st);
    }
    logger_->Info("job: following it again in the spooler",
                  {{"job_id", j.jobID}, {"handle", *j.handle}});
    trackJob(jobCtx, j.jobID, st, j.printer, *j.handle);
  }
  notify();
}

void Agent::handleDispatch(const JobDispatchData& d) {
  // A lookup in the ledger's table: it never waits on the ledger's disk.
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
    bool seenBefore = !seen_.Insert(d.JobID);
    if (known && known->outcome) {
      // Finished before (in this process or an earlier one): the recorded
      // outcome is the answer.
      st = finishedJobState(*known->outcome);
      jobs_.emplace(d.JobID, st);
      if (session_) queueReportLocked(session_, d.JobID, st);
      return;
    }
    if (known && known->cancelled) {
      st = nullptr;
    } else if (!known && seenBefore) {
      // Delivered so long ago that only its fingerprint is left: whatever
      // became of it, it is not printed again.
      st = nullptr;
    } else {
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
  }
  if (!st) {
    logger_->Info(known ? "job dispatched again after it was cancelled; ignored"
                        : "job dispatched again after its record was dropped; not printed again",
                  {{"job_id", d.JobID}});
    return;
  }
  if (track) {
    logger_->Info("job dispatched again; following it in the spooler",
                  {{"job_id", d.JobID}, {"handle", *known->handle}});
    trackJob(jobCtx, d.JobID, st, d.PrinterSystemName, *known->handle);
    notify();
    return;
  }
  logger_->Info("job dispatched", {{"job_id", d.JobID}, {"printer", d.PrinterSystemName}});
  auto run = std::make_shared<jobRun>();
  run->d = d;
  run->jobCtx = jobCtx;
  run->st = st;
  run->resume = known.has_value();
  runJob(run);
  notify();
}

std::function<void()> Agent::cancelFunction(const ContextPtr& jobCtx, const std::string& jobID) {
  return [this, jobCtx, jobID] {
    jobCtx->Cancel();
    untrackCancelled(jobID);
  };
}

void Agent::runJob(const std::shared_ptr<jobRun>& run) {
  const JobDispatchData& d = run->d;
  run->logger = logger_->With(
      {{"job_id", d.JobID}, {"printer", d.PrinterSystemName}, {"format", d.Content.Format}});
  run->doc = std::make_unique<stagedDocument>(staging_, d.PrinterSystemName);
  run->fetchCtx = base::Context::WithCancel(run->jobCtx);
  // The guard counts from the dispatch: waiting for the printer's lane,
  // downloading, staging and submitting all spend it. Cancelling the job
  // does not hurry it: the cancel acts through the job's own steps.
  run->guard = base::Context::WithTimeout(lifetime_, timing_.spoolTimeout);
  std::weak_ptr<Agent> weakSelf = weak_from_this();
  std::weak_ptr<jobRun> weakRun = run;
  run->onGuard = run->guard->OnDone([weakSelf, weakRun] {
    auto self = weakSelf.lock();
    auto r = weakRun.lock();
    // Off the deadline thread, which every context's timer shares.
    if (self && r) self->side_->Post(kGuardLane, [self, r] { self->guardExpired(r); });
  });

  // A resumed job asks the spooler before it fetches anything, and a
  // transport that holds a thread per download fetches on the lane's.
  if (run->resume || !client_->FetchesWithoutThread()) {
    queueExecution(run);
    return;
  }
  staging_->Enter(d.PrinterSystemName, [this, run] { startFetch(run); });
}

void Agent::startFetch(const std::shared_ptr<jobRun>& run) {
  run->doc->entered = true;
  if (run->decided || run->jobCtx->Done()) {
    // Failed at its guard or cancelled while it waited for room.
    run->doc->Leave();
    return;
  }
  // A download that waits on the network holds no thread: the transport
  // multiplexes it, and the job takes its lane's thread once its document
  // is on disk.
  run->logger->Info("job: fetching content");
  holdTask();
  client_->StartContentFetch(
      run->fetchCtx, run->d.JobID, run->d.Content,
      [run](std::string_view bytes) { return run->doc->Write(bytes); },
      [self = shared_from_this(), run](Error err) {
        stagedDocument& doc = *run->doc;
        doc.fetched = true;
        doc.fetchErr = err;
        // Closed for writing now rather than at its turn: a document waiting
        // for its printer then holds one descriptor, the mark that it is in
        // use, instead of two.
        if (!err && doc.file) {
          if (Error closeErr = doc.file->Close()) doc.stageErr = closeErr;
        }
        self->queueExecution(run);
        self->releaseTask();
      });
}

void Agent::queueExecution(const std::shared_ptr<jobRun>& run) {
  std::lock_guard<std::mutex> lock(run->mu);
  // Failed at its guard while it downloaded: its document goes with it.
  if (run->decided) return;
  // Dropped (0) once the agent stops.
  run->task = executor_->Post(run->d.PrinterSystemName, [this, run] { execute(run); });
}

void Agent::guardExpired(const std::shared_ptr<jobRun>& run) {
  // Shutting down ends every guard: nothing is reported then.
  if (lifetime_->Done()) return;
  if (run->decided.exchange(true)) return;
  // Nothing of the job is wanted any more: a download stops, and a job still
  // waiting in its printer's lane leaves it without ever reaching the
  // spooler.
  run->fetchCtx->Cancel();
  Executor::TaskID task = 0;
  {
    std::lock_guard<std::mutex> lock(run->mu);
    std::swap(task, run->task);
  }
  if (task) executor_->Withdraw(task);
  failJob(run->jobCtx, run->d.JobID, run->st, std::string(gateway::kCodeSpoolError),
          "The job did not reach the local spooler within " +
              base::FormatDuration(timing_.spoolTimeout) +
              "; a driver or network call appears to be stuck.");
}

void Agent::execute(const std::shared_ptr<jobRun>& run) {
  {
    std::lock_guard<std::mutex> lock(run->mu);
    run->task = 0;
  }
  const JobDispatchData& d = run->d;
  // Failed at its guard, or cancelled, while it waited for a thread: it
  // never reaches the spooler.
  if (run->decided) return;
  if (run->jobCtx->Done()) {
    if (run->resume) record(d.JobID, "cancelled", [&] { return ledger_->Cancelled(d.JobID); });
    return;
  }
  std::optional<std::string> spooledBefore;
  if (run->resume) {
    spooledBefore = findInterrupted(run);
  } else {
    // On the disk before the spooler can see the job: after a crash, the
    // ledger tells a job that may have printed from one that never started.
    record(d.JobID, "accepted", [&] { return ledger_->Accepted(d.JobID, d.PrinterSystemName); });
  }
  submitResult result;
  if (spooledBefore) {
    result.handle = *spooledBefore;
  } else {
    result = executeJob(run);
  }
  if (run->decided.exchange(true)) {
    run->logger->Warn("abandoned job execution finally returned",
                      {{"handle", result.handle}, {"error", result.err}});
    // The job was reported failed: one that reached the spooler after all is
    // deleted, so that it does not print behind its report.
    if (!result.handle.empty() && !spooledBefore) {
      deleteSpooled(d.JobID, d.PrinterSystemName, result.handle, false);
    }
    return;
  }
  run->onGuard.Reset();
  run->guard->Cancel();
  if (spooledBefore) {
    // Reported "sent" by the earlier process, or never: either way the
    // spooler has it and only its outcome is left to tell.
    trackJob(run->jobCtx, d.JobID, run->st, d.PrinterSystemName, result.handle);
    return;
  }
  finishExecution(run, result);
}

std::optional<std::string> Agent::findInterrupted(const std::shared_ptr<jobRun>& run) {
  const JobDispatchData& d = run->d;
  auto found = spooler_->FindByTag(run->jobCtx, d.PrinterSystemName, spoolTag(d.JobID));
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

void Agent::finishExecution(const std::shared_ptr<jobRun>& run, const submitResult& result) {
  const std::string& jobID = run->d.JobID;
  // Shutting down: nothing more is reported, the ledger holds the rest.
  if (lifetime_->Done()) return;
  if (!result.failCode.empty()) {
    if (run->jobCtx->Done()) {
      // Cancelled by the service.
      record(jobID, "cancelled", [&] { return ledger_->Cancelled(jobID); });
      return;
    }
    failJob(run->jobCtx, jobID, run->st, result.failCode, result.failMsg);
    return;
  }
  report(jobID, run->st,
         JobStatusData{jobID, std::string(gateway::kStatusSent), std::nullopt, std::nullopt});
  trackJob(run->jobCtx, jobID, run->st, run->d.PrinterSystemName, result.handle);
}

stagedDocument::~stagedDocument() {
  file.reset();
  if (!path.empty()) (void)base::RemoveFile(path);
  Leave();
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
  if (entered) gate->Add(static_cast<int64_t>(data.size()));
  return Error();
}

void stagedDocument::Remove(const base::LoggerPtr& logger) {
  file.reset();
  if (!path.empty()) {
    if (Error err = base::RemoveFile(path)) {
      logger->Warn("job: staged document left behind", {{"error", err}});
    }
    path.clear();
  }
  Leave();
}

void stagedDocument::Leave() {
  if (!entered || left) return;
  left = true;
  gate->Leave(printer, static_cast<int64_t>(bytes));
}

void Agent::fetchNow(const std::shared_ptr<jobRun>& run) {
  stagedDocument& doc = *run->doc;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  client_->StartContentFetch(
      run->fetchCtx, run->d.JobID, run->d.Content,
      [&doc](std::string_view bytes) { return doc.Write(bytes); },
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

submitResult Agent::executeJob(const std::shared_ptr<jobRun>& run) {
  const JobDispatchData& d = run->d;
  stagedDocument& doc = *run->doc;
  const base::LoggerPtr& jobLogger = run->logger;
  auto fail = [&](std::string_view code, const std::string& prefix, const Error& err) {
    return submitResult{"", std::string(code), prefix + err.Message(), err};
  };
  // The staged copy goes whatever the outcome, before the result is acted on.
  base::ScopeExit removeStaged([&doc, &jobLogger] { doc.Remove(jobLogger); });

  if (!doc.fetched) {
    jobLogger->Info("job: fetching content");
    fetchNow(run);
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

  // The last point at which the job can be kept from the spooler: one
  // cancelled, or failed at its guard, while it was being staged.
  if (run->jobCtx->Done() || run->decided) {
    Error why = run->jobCtx->Done() ? run->jobCtx->Err() : base::ErrDeadlineExceeded;
    return fail(gateway::kCodeSpoolError, "The local spooler rejected the job: ", why);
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
  // The submission is told when the job's guard runs out: a print server
  // that answers by then aborts it and drops what it created, rather than
  // printing a job already reported failed once it answers again.
  auto deadline = run->guard->Deadline();
  auto submitCtx = deadline ? base::Context::WithDeadline(run->jobCtx, *deadline) : run->jobCtx;
  auto handle = spooler_->Submit(submitCtx, req);
  if (!handle.ok()) {
    return fail(gateway::kCodeSpoolError, "The local spooler rejected the job: ", handle.error());
  }
  jobLogger->Info("job: spooled", {{"handle", *handle}});
  record(d.JobID, "spooled", [&] { return ledger_->Spooled(d.JobID, *handle); });
  return submitResult{*handle, "", "", Error()};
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

int64_t Agent::stagingLimit() {
  std::lock_guard<std::mutex> lock(limitMu_);
  auto now = clock_->Steady();
  if (limitAt_ != base::Clock::SteadyTime{} && now - limitAt_ < kFreeSpaceAge) {
    return limit_;
  }
  int64_t limit = timing_.stagingLimit;
  // A nearly full disk gets a smaller share: the spooler needs room too.
  auto free = base::FreeSpace(base::TempDir());
  if (free.ok()) limit = std::min(limit, *free / 10);
  limit_ = limit;
  limitAt_ = now;
  return limit;
}

}  // namespace qb::agent
