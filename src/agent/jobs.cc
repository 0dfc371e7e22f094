// One print job from its dispatch until the spooler has it: its record in
// the ledger, its printer looked up, the download, the wait for a thread in
// the printer's lane, staging and submitting, and the timer that bounds the
// job's own work and watches its printer while it waits.
//
// Threads: handleDispatch runs on Run's caller, the session's reading thread,
// so nothing it calls waits on the disk, the network or the spooler. Ledger
// writes run on the ledger's side lane, fresh printer listings on the
// printers' lane, timers on the guards' lane (the deadline thread only posts
// them there). A download's callbacks run on the transport's thread; execute
// runs on a thread of the job's printer lane. mu_ guards the table and the
// report fields; a jobRun's own mutex guards its phase, timer and waiting
// task, and is taken before the executor's.

#include "agent/agent.h"
#include "agent/executor.h"
#include "agent/internal.h"
#include "agent/staging_gate.h"
#include "base/disk.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/scope.h"
#include "base/strings.h"

namespace qb::agent {

using base::ContextPtr;
using base::Error;
using base::Result;
using gateway::JobDispatchData;
using gateway::JobStatusData;

namespace {

// The side lane on which timers act on their jobs: one thread, so that a
// burst of jobs timing out together costs no burst of threads.
const char* const kGuardLane = "guards";
// The ledger's writes, one at a time and in order.
const char* const kLedgerLane = "ledger";
// Fresh listings of the spooler's printers for names it did not list.
const char* const kPrintersLane = "printers";
// Reading the staging folder's free space.
const char* const kDiskLane = "disk";
// Longest wait for a fresh listing of the spooler's printers.
constexpr std::chrono::seconds kListingTimeout{30};
// Fresh listings for jobs whose printer was not in the last one, at most
// one in this period.
constexpr std::chrono::seconds kMissListingGap{1};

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

namespace {

// A record on its way to the ledger and what waits for it: whichever of the
// write and its time limit comes first runs `then`.
struct pendingRecord {
  std::atomic<bool> done{false};
  std::function<void()> then;
  base::ContextPtr limit;
  base::Registration onLimit;
  void finish() {
    if (done.exchange(true)) return;
    auto t = std::move(then);
    if (t) t();
  }
};

}  // namespace

void Agent::recordThen(const std::string& jobID, const char* step,
                       std::function<base::Error()> write, std::function<void()> then) {
  if (!ledger_) {
    if (then) then();
    return;
  }
  auto p = std::make_shared<pendingRecord>();
  p->then = std::move(then);
  p->limit = base::WithDeadline(*clock_, lifetime_, clock_->Steady() + timing_.ledgerWait);
  std::weak_ptr<Agent> weak = weak_from_this();
  std::weak_ptr<pendingRecord> weakRecord = p;
  p->onLimit = p->limit->OnDone([weak, weakRecord, jobID, step] {
    auto self = weak.lock();
    auto rec = weakRecord.lock();
    if (!self || !rec || self->lifetime_->Done()) return;
    self->side_->Post(kGuardLane, [self, rec, jobID, step] {
      if (rec->done) return;
      self->logger_->Warn("ledger: the disk is slow; going on without waiting for the record",
                          {{"job_id", jobID}, {"step", step}});
      rec->finish();
    });
  });
  // One lane, one thread: records reach the file in the order they were
  // asked for, so a job's outcome always follows the records it closes.
  bool posted = side_->Post(kLedgerLane, [this, p, jobID, step, write = std::move(write)] {
    record(jobID, step, write);
    p->onLimit.Reset();
    p->limit->Cancel();
    p->finish();
  }) != 0;
  if (!posted) {  // the agent is stopping: nothing more is done for the job
    p->onLimit.Reset();
    p->limit->Cancel();
  }
}

void Agent::UseLedger(std::shared_ptr<Ledger> ledger) {
  ledger_ = std::move(ledger);
  for (const LedgerJob& j : ledger_->Jobs()) {
    {
      base::MutexLock lock(mu_);
      seen_.Insert(j.jobID);
    }
    if (j.cancelPending) finishCancel(j);
    if (j.cancelled || (j.outcome && j.flushed)) continue;
    if (j.outcome) {
      // Decided before the restart and never delivered: the first session sends it.
      base::MutexLock lock(mu_);
      jobs_.emplace(j.jobID, finishedJobState(*j.outcome));
      continue;
    }
    if (!j.handle) continue;  // never confirmed by the spooler: decided at the next dispatch
    // In the spooler and not final: followed again until it is.
    auto st = std::make_shared<jobState>();
    auto jobCtx = base::Context::WithCancel(lifetime_);
    st->cancel = cancelFunction(jobCtx, j.jobID);
    {
      base::MutexLock lock(mu_);
      jobs_.emplace(j.jobID, st);
    }
    logger_->Info("job: following it again in the spooler",
                  {{"job_id", j.jobID}, {"handle", *j.handle}});
    trackJob(jobCtx, j.jobID, st, j.printer, *j.handle);
  }
  notify();
}

void Agent::finishCancel(const LedgerJob& j) {
  side_->Post(deletionLane(j.printer), [this, j] {
    auto ctx = base::Context::WithTimeout(lifetime_, timing_.cancelTimeout);
    // A Windows job ID is reused once its job is gone: the job is looked up
    // by its tag, so that a stranger's job under the old ID is left alone.
    auto found = spooler_->FindByTag(ctx, j.printer, spoolTag(j.jobID));
    std::optional<std::string> handle;
    if (found.ok()) {
      handle = *found;
    } else if (found.error().Is(spooler::ErrNoTagLookup)) {
      handle = j.handle;
    } else {
      logger_->Warn("cancel spooled job", {{"job_id", j.jobID}, {"error", found.error()}});
      return;  // asked again at the next start
    }
    if (handle) {
      if (Error err = spooler_->Cancel(ctx, *handle)) {
        logger_->Warn("cancel spooled job", {{"job_id", j.jobID}, {"error", err}});
        return;
      }
    }
    recordThen(
        j.jobID, "cancelled", [this, id = j.jobID] { return ledger_->Cancelled(id); }, nullptr);
  });
}

void Agent::handleDispatch(const JobDispatchData& d) {
  // A lookup in the ledger's table: it never waits on the ledger's disk.
  std::optional<LedgerJob> known = ledger_ ? ledger_->Find(d.JobID) : std::nullopt;
  std::shared_ptr<jobState> st;
  ContextPtr jobCtx;
  bool track = false;
  {
    base::MutexLock lock(mu_);
    auto it = jobs_.find(d.JobID);
    if (it != jobs_.end()) {
      // The service asks again: answer with what we know, never print twice.
      // A cancelled job gets no answer, as after a restart.
      const jobState& known = *it->second;
      if (known.lastReport && !known.cancelled && session_) {
        queueReportLocked(session_, d.JobID, it->second);
      }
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
  run->logger = logger_->With(
      {{"job_id", d.JobID}, {"printer", d.PrinterSystemName}, {"format", d.Content.Format}});
  run->fetchCtx = base::Context::WithCancel(run->jobCtx);
  if (run->resume) {
    startJob(run);
  } else {
    // On the disk before anything can decide the job, so that whatever
    // outcome it gets (a failure at once included) is kept across a restart;
    // written on the ledger's lane, since this thread never waits on a disk.
    recordThen(
        d.JobID, "accepted",
        [this, id = d.JobID, printer = d.PrinterSystemName] {
          return ledger_->Accepted(id, printer);
        },
        [this, run] { startJob(run); });
  }
  notify();
}

std::function<void()> Agent::cancelFunction(const ContextPtr& jobCtx, const std::string& jobID) {
  return [this, jobCtx, jobID] {
    jobCtx->Cancel();
    untrackCancelled(jobID);
  };
}

void Agent::rememberPrinters(const std::vector<spooler::DiscoveredPrinter>& printers) {
  std::set<std::string> names;
  for (const auto& p : printers) names.insert(p.SystemName);
  base::MutexLock lock(printersMu_);
  listed_ = std::move(names);
}

void Agent::startJob(const std::shared_ptr<jobRun>& run) {
  // Cancelled while it was being recorded: its cancel is recorded by itself.
  if (lifetime_->Done() || run->jobCtx->Done()) return;
  {
    base::MutexLock lock(printersMu_);
    // The exact name, as the spooler lists it: folding case would let
    // through names the spooler tells apart.
    if (listed_.count(run->d.PrinterSystemName) == 0) {
      // Only a printer the spooler lists gets a lane and threads: a name it
      // does not know would otherwise cost a lane for every name the service
      // sends. It is looked up in a fresh listing first (a printer added
      // since the last one).
      unlisted_.push_back(run);
      if (listingQueued_) return;
      listingQueued_ = side_->Post(kPrintersLane, [this] { listForUnlisted(); }) != 0;
      return;
    }
  }
  admitJob(run);
}

void Agent::listForUnlisted() {
  for (;;) {
    std::chrono::steady_clock::time_point next;
    {
      base::MutexLock lock(printersMu_);
      if (unlisted_.empty()) {
        listingQueued_ = false;
        return;
      }
      next = missListedAt_ + kMissListingGap;
    }
    // One listing at most so often, for every job that missed meanwhile: a
    // burst of jobs for names that do not exist costs a listing, not one
    // each. Each job is decided by a listing that began after it came.
    if (!base::SleepUntil(*clock_, lifetime_, next)) return;
    std::vector<std::shared_ptr<jobRun>> batch;
    {
      base::MutexLock lock(printersMu_);
      batch.swap(unlisted_);
      missListedAt_ = clock_->Steady();
    }
    auto ctx = base::Context::WithTimeout(lifetime_, kListingTimeout);
    auto printers = spooler_->ListPrinters(ctx);
    if (printers.ok()) rememberPrinters(*printers);
    for (const auto& run : batch) {
      if (run->jobCtx->Done()) continue;
      const std::string& name = run->d.PrinterSystemName;
      bool listed = false;
      if (printers.ok()) {
        base::MutexLock lock(printersMu_);
        listed = listed_.count(name) != 0;
      }
      if (listed) {
        admitJob(run);
        continue;
      }
      Error why = !printers.ok()
                      ? Error::Wrap("check printer " + base::Quote(name), printers.error())
                      : Error::New("printer " + base::Quote(name) +
                                   " is not one of this computer's printers");
      failUndecided(run, std::string(gateway::kCodeSpoolError),
                    "The local spooler rejected the job: " + why.Message());
    }
  }
}

void Agent::admitJob(const std::shared_ptr<jobRun>& run) {
  const JobDispatchData& d = run->d;
  run->doc = std::make_unique<stagedDocument>(staging_, d.PrinterSystemName);
  // A resumed job asks the spooler before it fetches anything, and a
  // transport that holds a thread per download fetches on the lane's.
  if (run->resume || !client_->FetchesWithoutThread()) {
    queueExecution(run);
    return;
  }
  // Room is held for the largest document the service may send, until the
  // download ends: a burst admitted on the bytes already on disk would all
  // pass before any of them wrote a byte.
  staging_->Enter(d.PrinterSystemName, static_cast<int64_t>(maxContentBytes),
                  [this, run] { startFetch(run); });
}

void Agent::startFetch(const std::shared_ptr<jobRun>& run) {
  run->doc->Entered(static_cast<int64_t>(maxContentBytes));
  if (run->decided || run->jobCtx->Done()) {
    // Failed or cancelled while it waited for room.
    run->doc->Leave();
    return;
  }
  {
    base::MutexLock lock(run->mu);
    startWorkLocked(run, jobPhase::fetching);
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
        doc.Settle();
        self->queueExecution(run);
        self->releaseTask();
      });
}

void Agent::startWorkLocked(const std::shared_ptr<jobRun>& run, jobPhase phase) REQUIRES(run->mu) {
  run->phase = phase;
  run->workStarted = clock_->Steady();
  auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(timing_.spoolTimeout) - run->worked;
  run->workDeadline = run->workStarted + left;
  armJobTimerLocked(run, run->workDeadline);
}

void Agent::stopWorkLocked(const std::shared_ptr<jobRun>& run) REQUIRES(run->mu) {
  if (run->phase == jobPhase::fetching || run->phase == jobPhase::executing) {
    run->worked += clock_->Steady() - run->workStarted;
  }
  ++run->timerGeneration;
  run->onTimer.Reset();
  if (run->timer) run->timer->Cancel();
  run->timer = nullptr;
}

void Agent::armJobTimerLocked(const std::shared_ptr<jobRun>& run,
                              std::chrono::steady_clock::time_point at) REQUIRES(run->mu) {
  uint64_t generation = ++run->timerGeneration;
  run->onTimer.Reset();
  if (run->timer) run->timer->Cancel();
  run->timer = base::WithDeadline(*clock_, lifetime_, at);
  std::weak_ptr<Agent> weakSelf = weak_from_this();
  std::weak_ptr<jobRun> weakRun = run;
  run->onTimer = run->timer->OnDone([weakSelf, weakRun, generation] {
    auto self = weakSelf.lock();
    auto r = weakRun.lock();
    // Off the deadline thread, which every context's timer shares.
    if (self && r) {
      self->side_->Post(kGuardLane, [self, r, generation] { self->jobTimerFired(r, generation); });
    }
  });
}

void Agent::queueExecution(const std::shared_ptr<jobRun>& run) {
  Error refused;
  {
    base::MutexLock lock(run->mu);
    // Failed at its limit while it downloaded: its document goes with it.
    if (run->decided) return;
    stopWorkLocked(run);
    run->phase = jobPhase::waiting;
    auto task = executor_->TryPost(run->d.PrinterSystemName, [this, run] { execute(run); });
    if (!task.ok()) {
      if (task.error().Is(ErrExecutorStopped)) return;
      run->phase = jobPhase::over;
      refused = task.error();
    } else if (run->phase == jobPhase::waiting) {  // not taken by a thread yet
      run->task = *task;
      run->waitingSince = clock_->Steady();
      armJobTimerLocked(run, run->waitingSince + timing_.spoolTimeout);
    }
  }
  if (refused) {
    failUndecided(run, std::string(gateway::kCodeSpoolError),
                  "The agent could not start the job: " + refused.Message());
  }
}

std::string Agent::stuckMessage() const {
  return "The job did not reach the local spooler within " +
         base::FormatDuration(timing_.spoolTimeout) +
         "; a driver or network call appears to be stuck.";
}

void Agent::jobTimerFired(const std::shared_ptr<jobRun>& run, uint64_t generation) {
  // Shutting down ends every timer: nothing is reported then.
  if (lifetime_->Done()) return;
  bool waited = false;
  {
    base::MutexLock lock(run->mu);
    if (generation != run->timerGeneration) return;  // stopped or moved since
    switch (run->phase) {
      case jobPhase::fetching:
      case jobPhase::executing:
        break;  // its own work overran its limit
      case jobPhase::waiting: {
        // A waiting job fails only with its printer: once it has waited the
        // limit while every thread of the lane was held and no call of the
        // printer returned. A printer that comes back just before a job
        // arrives does not fail that job.
        auto now = clock_->Steady();
        auto stalled = executor_->StalledSince(run->d.PrinterSystemName);
        auto since = stalled ? std::max(*stalled, run->waitingSince) : now;
        if (now - since < timing_.spoolTimeout) {
          armJobTimerLocked(run, since + timing_.spoolTimeout);
          return;
        }
        Executor::TaskID task = 0;
        std::swap(task, run->task);
        // Taken by a thread meanwhile: its own limit counts from now on.
        if (!task || !executor_->Withdraw(task)) return;
        waited = true;
        break;
      }
      default:
        return;
    }
    run->phase = jobPhase::over;
  }
  if (run->decided.exchange(true)) return;
  // Nothing of the job is wanted any more: a download stops.
  run->fetchCtx->Cancel();
  // Its document leaves now, making room for others; a download still
  // running lets go of it when the transport ends it.
  if (waited) run->doc->Remove(run->logger);
  failJob(run->jobCtx, run->d.JobID, run->st, std::string(gateway::kCodeSpoolError),
          stuckMessage());
}

void Agent::failUndecided(const std::shared_ptr<jobRun>& run, const std::string& code,
                          const std::string& message) {
  if (run->decided.exchange(true)) return;
  {
    base::MutexLock lock(run->mu);
    run->phase = jobPhase::over;
    stopWorkLocked(run);
  }
  failJob(run->jobCtx, run->d.JobID, run->st, code, message);
}

void Agent::execute(const std::shared_ptr<jobRun>& run) {
  const JobDispatchData& d = run->d;
  {
    base::MutexLock lock(run->mu);
    run->task = 0;
    // Failed at its limit, or cancelled, while it waited for a thread: it
    // never reaches the spooler.
    if (run->decided || run->jobCtx->Done()) {
      run->phase = jobPhase::over;
      stopWorkLocked(run);
      return;
    }
    startWorkLocked(run, jobPhase::executing);
  }
  std::optional<std::string> spooledBefore;
  submitResult result;
  if (run->resume) {
    auto found = findInterrupted(run);
    if (!found.ok()) {
      result = submitResult{"", std::string(gateway::kCodeSpoolError),
                            "Could not find out whether the local spooler already has the job "
                            "from an earlier attempt, so it was not submitted again: " +
                                found.error().Message(),
                            found.error()};
    } else {
      spooledBefore = *found;
    }
  }
  if (spooledBefore) {
    result.handle = *spooledBefore;
  } else if (result.failCode.empty()) {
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
  {
    base::MutexLock lock(run->mu);
    stopWorkLocked(run);
    run->phase = jobPhase::over;
  }
  finishExecution(run, result, spooledBefore.has_value());
}

Result<std::optional<std::string>> Agent::findInterrupted(const std::shared_ptr<jobRun>& run) {
  const JobDispatchData& d = run->d;
  std::chrono::steady_clock::time_point deadline;
  {
    base::MutexLock lock(run->mu);
    deadline = run->workDeadline;
  }
  bool warned = false;
  for (;;) {
    auto found = spooler_->FindByTag(run->jobCtx, d.PrinterSystemName, spoolTag(d.JobID));
    if (found.ok()) {
      if (*found) {
        logger_->Info("job: found in the spooler from an earlier attempt; following it",
                      {{"job_id", d.JobID}, {"handle", **found}});
      }
      return found;
    }
    // Submitting again without knowing could print it twice: ask again
    // while the job's time allows, and give up rather than guess.
    if (found.error().Is(spooler::ErrNoTagLookup) || run->jobCtx->Done()) return found.error();
    auto next = clock_->Steady() + timing_.spoolPollInterval;
    if (next >= deadline) return found.error();
    if (!warned) {
      logger_->Warn("job: the spooler could not say whether it has the job; asking again",
                    {{"job_id", d.JobID}, {"error", found.error()}});
      warned = true;
    }
    if (!base::SleepUntil(*clock_, run->jobCtx, next)) return run->jobCtx->Err();
  }
}

void Agent::finishExecution(const std::shared_ptr<jobRun>& run, const submitResult& result,
                            bool spooledBefore) {
  const std::string& jobID = run->d.JobID;
  // Shutting down: nothing more is reported, the ledger holds the rest.
  if (lifetime_->Done()) return;
  if (!result.failCode.empty()) {
    // Cancelled by the service: its cancel is recorded already.
    if (run->jobCtx->Done()) return;
    failJob(run->jobCtx, jobID, run->st, result.failCode, result.failMsg);
    return;
  }
  // Decided, then recorded: the handle is on the disk before anything
  // reports on it, and after the acceptance it follows.
  recordThen(
      jobID, "spooled",
      [this, jobID, handle = result.handle] { return ledger_->Spooled(jobID, handle); },
      [this, run, handle = result.handle, spooledBefore] {
        const std::string& id = run->d.JobID;
        // Reported "sent" by the earlier process, or never: either way the
        // spooler has a resumed job and only its outcome is left to tell.
        if (!spooledBefore) {
          report(id, run->st,
                 JobStatusData{id, std::string(gateway::kStatusSent), std::nullopt, std::nullopt});
        }
        trackJob(run->jobCtx, id, run->st, run->d.PrinterSystemName, handle);
      });
}

stagedDocument::~stagedDocument() {
  file.reset();
  if (!path.empty()) (void)base::RemoveFile(path);
  Leave();
}

void stagedDocument::Entered(int64_t reserve) {
  entered = true;
  charged = reserve;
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
  // Past its reservation, the document counts for what it wrote.
  if (entered && static_cast<int64_t>(bytes) > charged) {
    gate->Adjust(static_cast<int64_t>(bytes) - charged);
    charged = static_cast<int64_t>(bytes);
  }
  return Error();
}

void stagedDocument::Settle() {
  if (!entered || left || charged <= static_cast<int64_t>(bytes)) return;
  int64_t unused = charged - static_cast<int64_t>(bytes);
  charged = static_cast<int64_t>(bytes);
  gate->Adjust(-unused);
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
  gate->Leave(printer, charged);
}

void Agent::fetchNow(const std::shared_ptr<jobRun>& run) {
  stagedDocument& doc = *run->doc;
  base::Mutex mu;  // guards done and doc.fetchErr until the download ends; a leaf
  base::CondVar cv;
  bool done = false;
  client_->StartContentFetch(
      run->fetchCtx, run->d.JobID, run->d.Content,
      [&doc](std::string_view bytes) { return doc.Write(bytes); },
      [&](Error err) {
        base::MutexLock lock(mu);
        doc.fetchErr = err;
        done = true;
        cv.NotifyAll();
      });
  base::MutexLock lock(mu);
  cv.Wait(lock, [&] { return done; });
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
  // cancelled, or failed at its limit, while it was being staged.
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
  // The submission is told when the job's limit runs out: a print server
  // that answers by then aborts it and drops what it created, rather than
  // printing a job already reported failed once it answers again.
  std::chrono::steady_clock::time_point deadline;
  {
    base::MutexLock lock(run->mu);
    deadline = run->workDeadline;
  }
  auto submitCtx = base::WithDeadline(*clock_, run->jobCtx, deadline);
  auto handle = spooler_->Submit(submitCtx, req);
  if (!handle.ok()) {
    return fail(gateway::kCodeSpoolError, "The local spooler rejected the job: ", handle.error());
  }
  jobLogger->Info("job: spooled", {{"handle", *handle}});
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
  // Asked under the staging gate's lock, on whichever thread makes room: the
  // free space is read on a side lane and the last figure used meanwhile.
  base::MutexLock lock(limitMu_);
  auto now = clock_->Steady();
  bool known = limitAt_ != base::Clock::SteadyTime{};
  if ((!known || now - limitAt_ >= kFreeSpaceAge) && !limitRefreshing_) {
    limitRefreshing_ = side_->Post(kDiskLane, [this] {
      int64_t limit = timing_.stagingLimit;
      // A nearly full disk gets a smaller share: the spooler needs room too.
      auto free = freeSpace_ ? freeSpace_(base::TempDir()) : base::FreeSpace(base::TempDir());
      if (free.ok()) limit = std::min(limit, *free / 10);
      base::MutexLock lock(limitMu_);
      limit_ = limit;
      limitAt_ = clock_->Steady();
      limitRefreshing_ = false;
    }) != 0;
  }
  return known ? limit_ : timing_.stagingLimit;
}

}  // namespace qb::agent
