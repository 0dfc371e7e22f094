// The agent: one WebSocket session to the service kept alive with a jittered
// back-off, the printer inventory posted every minute, print jobs run from
// dispatch to their final status, and final statuses delivered at least once
// across reconnects.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "agent/client.h"
#include "agent/ledger.h"
#include "agent/seen_jobs.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "gateway/protocol.h"
#include "spooler/spooler.h"
#include "transport/ws.h"

namespace qb::agent {

// The only errors with which Agent::Run ends besides success.
extern const base::Error
    ErrDeviceRevoked;  // "device was revoked; re-enroll with a new enrollment token"
extern const base::Error ErrReplaced;  // "another agent connected for this device"

// Whether err is, or wraps, the service's "invalid_device_token" API error.
bool IsRevoked(const base::Error& err);

// A snapshot for the status observer.
struct Status {
  bool Connected = false;
  int Printers = 0;    // printers in the last inventory the service accepted
  int ActiveJobs = 0;  // jobs dispatched and neither finished nor cancelled
  std::chrono::system_clock::time_point LastJob{};  // epoch until a job finished
};

// Longest a job's own work (fetching, staging and submitting) may take; and
// how long a printer may go without one of its calls returning before the
// jobs waiting for it fail.
inline constexpr std::chrono::seconds spoolTimeout{180};
// Period of spooler status polling while a job is tracked.
inline constexpr std::chrono::seconds spoolPollInterval{2};
// Limit for deleting a spooler job after a cancellation.
inline constexpr std::chrono::seconds cancelTimeout{10};

// Periods and limits of the agent. Tests shorten them; the program uses the
// defaults.
struct AgentTiming {
  std::chrono::milliseconds inventoryPeriod{std::chrono::seconds(60)};
  std::chrono::milliseconds pingPeriod{std::chrono::seconds(15)};
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(10)};
  // A dial into a dead link (SYNs lost, a handshake never answered) gives up
  // after this, so the next attempt starts instead of waiting on TCP's minutes.
  std::chrono::milliseconds dialTimeout{std::chrono::seconds(30)};
  std::chrono::milliseconds firstReconnectDelay{std::chrono::seconds(1)};
  std::chrono::milliseconds maxReconnectDelay{std::chrono::seconds(30)};
  std::chrono::milliseconds longSession{std::chrono::seconds(60)};
  std::chrono::milliseconds spoolTimeout{agent::spoolTimeout};
  std::chrono::milliseconds spoolPollInterval{agent::spoolPollInterval};
  std::chrono::milliseconds cancelTimeout{agent::cancelTimeout};
  // Longest wait for the ledger's disk before a job goes on without its
  // record (a stalled disk must not stall every job and every outcome).
  std::chrono::milliseconds ledgerWait{std::chrono::seconds(10)};
  // Jobs staged and submitted at once for one printer; the rest wait their
  // turn in the order they came. Printers do not share threads, so a stuck
  // one holds back only its own jobs.
  int jobWorkersPerPrinter = 4;
  // A status query of one printer still running after this counts as a
  // failed query for each of its jobs at every poll, until it returns.
  std::chrono::milliseconds statusTimeout{std::chrono::seconds(10)};
  // Documents downloaded and not yet submitted, at most (or a tenth of the
  // staging folder's free space, when that is less).
  int64_t stagingLimit = int64_t{256} << 20;
};

// One step of the reconnect schedule. Given the current delay base, how long
// the session that just ended lasted and a uniform random source (n -> [0, n)),
// returns the wait before the next dial and the next delay base.
struct ReconnectStep {
  std::chrono::nanoseconds wait;
  std::chrono::nanoseconds nextBase;
};
ReconnectStep NextReconnect(std::chrono::nanoseconds base, std::chrono::nanoseconds sessionLength,
                            const AgentTiming& timing,
                            const std::function<int64_t(int64_t)>& randInt63n);

// When the ping after one due at `due` and sent at `now` is due: the next
// point of the ping grid after now. After a stall (a suspended machine, a
// stopped process) the pings missed are dropped rather than sent in a burst
// that would fill the send queue and push out job reports.
std::chrono::steady_clock::time_point NextPingDue(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::nanoseconds period);

// What the run loop is doing, for a service manager's watchdog and status
// line. Both run on the agent's own threads, must return at once and must not
// call into the agent.
struct LoopObserver {
  // The loop went round: the first inventory ended, a session began, a dial
  // failed, a reconnect wait ended, or a session's writer woke for its ping
  // while the read loop was waiting for the network or busy for less than a
  // ping period. A stuck Run thread (read loop, dial, wait) or writer stops
  // it. Healthy, the longest silence is the first inventory (its spooler and
  // HTTP time limits), a dial (dialTimeout), a reconnect wait
  // (maxReconnectDelay) or a ping period plus a write (writeTimeout).
  std::function<void()> alive;
  // A session ended or a dial failed with `why` (empty when the service went
  // away, 1001), and the next dial is `wait` from now.
  std::function<void(std::chrono::nanoseconds wait, const base::Error& why)> reconnecting;
};

// Dials the service's WebSocket endpoint; replaceable in tests.
using WsDialer = std::function<base::Result<std::unique_ptr<transport::WsConn>>(
    const base::ContextPtr&, const std::string&,
    const std::vector<std::pair<std::string, std::string>>&, size_t)>;

struct jobState;
struct jobRun;
struct session;
struct outbound;
struct stagedDocument;
struct submitResult;
enum class jobPhase;
struct trackedJob;
class Executor;
class StagingGate;

// Threads that enter an Agent (each file of the agent says which of them
// run its code):
// - the caller of Run: the dial, the read loop, handleMessage, handleDispatch;
// - per session a writer thread, which also queues the pings;
// - an inventory pass's thread, started by the inventory's timer on the
//   deadline thread once a period and ended with the pass;
// - the transport's thread, which runs each download's callbacks;
// - the job lanes (executor_): staging and submitting, one lane a printer;
// - the side lanes (side_): each printer's status queries and deletions,
//   and the guards' failures;
// - the tracker, which times the status queries;
// - the process's deadline thread, which fires the jobs' guards.
// Locks, in the order they may be taken (each arrow: the right one may be
// taken while the left one is held, never the other way round):
//   notifyMu_ -> mu_ -> trackMu_
//   jobRun::mu -> Executor::mu_ -> tasksMu_
//   StagingGate::mu_ -> limitMu_ -> Executor::mu_
// printersMu_ is held while a fresh listing is posted (-> Executor::mu_),
// mu_ while a session's queue is offered a report (-> Chan's). No lock
// is held across a call into the spooler, the network or the disk. The
// annotations (base/thread_annotations.h) let clang check the fields and
// the order.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // With no logger, the process-wide default logger is used.
  static std::shared_ptr<Agent> New(std::shared_ptr<Client> client,
                                    std::shared_ptr<spooler::Spooler> spooler,
                                    base::LoggerPtr logger);
  ~Agent();

  // Installs the status observer; call before Run. The callback runs on
  // whichever task changed the status, one call at a time, and must return
  // quickly without calling back into the agent.
  void SetStatusListener(std::function<void(const Status&)> onStatus);
  // Installs the run loop's observer; call before Run.
  void SetLoopObserver(LoopObserver observer) { loop_ = std::move(observer); }

  // Blocks until ctx ends (success), or the service revokes the device
  // (ErrDeviceRevoked) or another agent takes it over (ErrReplaced). The
  // inventory task lives on until ctx is cancelled; running jobs are not
  // stopped.
  base::Error Run(const base::ContextPtr& ctx);

  // Ends the agent's own tasks and waits for them: the inventory task, every
  // job's tasks and the watchers of abandoned spooler calls. Tracked jobs stop
  // being followed without being deleted from the spooler, nothing more is
  // reported, and no new job starts. Call once Run has returned. Waits at
  // most `limit`, since a driver call can stay stuck for good; returns
  // whether every task had ended by then.
  [[nodiscard]] bool Shutdown(std::chrono::milliseconds limit);

  // Keeps every job's steps in `ledger` and takes up what it holds: final
  // outcomes not yet delivered are sent on the next session, jobs the spooler
  // holds are followed again, and a job the ledger knows is never printed
  // again. Outcomes delivered leave the in-memory table (the ledger answers
  // for them, and a fingerprint of every job ID for the rest of the
  // process's life). Call once, before Run.
  void UseLedger(std::shared_ptr<Ledger> ledger);

  // For tests.
  void SetTimingForTesting(const AgentTiming& timing);
  void SetDialerForTesting(WsDialer dialer) { dial_ = std::move(dialer); }
  void SetRandomForTesting(std::function<int64_t(int64_t)> r) { randInt63n_ = std::move(r); }
  // How the staging folder's free space is read (base::FreeSpace by default).
  void SetFreeSpaceForTesting(std::function<base::Result<int64_t>(const std::string&)> f) {
    freeSpace_ = std::move(f);
  }
  // The clock of the agent's periods (reconnect waits, pings, inventory,
  // spooler polls); the system's by default. Call before Run.
  void SetClockForTesting(std::shared_ptr<base::Clock> clock) { clock_ = std::move(clock); }
  Status SnapshotForTesting();
  // Threads the job and side lanes hold now.
  int LaneThreadsForTesting();

  struct Private {};
  Agent(Private, std::shared_ptr<Client> client, std::shared_ptr<spooler::Spooler> spooler,
        base::LoggerPtr logger);

 private:
  // The periods and limits, with the lanes built for them.
  void applyTiming(const AgentTiming& timing);

  // Session (agent.cc).
  base::Error runSession(const base::ContextPtr& ctx);
  void writeLoop(const base::ContextPtr& ctx, const std::shared_ptr<session>& s);
  void handleMessage(const std::string& type, const std::optional<std::string>& data);
  void handleCancel(const std::string& jobID);
  void setSession(std::shared_ptr<session> s);
  void notify();
  void loopAlive() {
    if (loop_.alive) loop_.alive();
  }
  // Runs `task` on a thread of its own that Shutdown waits for; false (and
  // logged) when the system has no thread to give.
  bool spawn(std::function<void()> task);
  // Counts work that Shutdown waits for without a thread of its own (a
  // download in flight); every holdTask is matched by one releaseTask.
  void holdTask();
  void releaseTask();
  // Removes staged documents that a crashed process left behind.
  void removeStaleStaging();

  // Inventory (agent.cc).
  base::Error syncAll(const base::ContextPtr& ctx);
  // Arms the timer of the pass due at `due`; the pass runs on a thread of its
  // own (syncPass), which arms the next. Ends once ctx ends.
  void scheduleSync(const base::ContextPtr& ctx, std::chrono::steady_clock::time_point due,
                    const std::shared_ptr<base::Registration>& endWithAgent);
  void syncPass(const base::ContextPtr& ctx, std::chrono::steady_clock::time_point due,
                const std::shared_ptr<base::Registration>& endWithAgent);

  // Jobs, from dispatch to the spooler (jobs.cc).
  void handleDispatch(const gateway::JobDispatchData& d);
  // Once the job is recorded: its printer looked up, then its download and
  // its turn in its printer's lane.
  void startJob(const std::shared_ptr<jobRun>& run);
  // On the printers' side lane: jobs whose printer was missing from the last
  // listing are decided by a fresh one.
  void listForUnlisted();
  void admitJob(const std::shared_ptr<jobRun>& run);
  void startFetch(const std::shared_ptr<jobRun>& run);
  void queueExecution(const std::shared_ptr<jobRun>& run);
  // The job's timer ran out: its own work overran its limit, or its printer
  // is to be looked at again while it waits for a thread.
  void jobTimerFired(const std::shared_ptr<jobRun>& run, uint64_t generation);
  // The three below run with run->mu held (jobRun is incomplete here: the
  // definitions in jobs.cc carry the REQUIRES).
  void armJobTimerLocked(const std::shared_ptr<jobRun>& run,
                         std::chrono::steady_clock::time_point at);
  void startWorkLocked(const std::shared_ptr<jobRun>& run, jobPhase phase);
  void stopWorkLocked(const std::shared_ptr<jobRun>& run);
  // Fails a job that never reached the spooler, once, unless decided.
  void failUndecided(const std::shared_ptr<jobRun>& run, const std::string& code,
                     const std::string& message);
  std::string stuckMessage() const;
  void rememberPrinters(const std::vector<spooler::DiscoveredPrinter>& printers);
  // On the job's lane thread: stages and submits, then acts on the result
  // unless the guard decided first.
  void execute(const std::shared_ptr<jobRun>& run);
  // What came of the execution, once it returned within its guard.
  void finishExecution(const std::shared_ptr<jobRun>& run, const submitResult& result,
                       bool spooledBefore);
  // The handle under which the spooler holds the job from an earlier
  // attempt, or nothing; an error when the spooler cannot tell within the
  // job's time limit.
  base::Result<std::optional<std::string>> findInterrupted(const std::shared_ptr<jobRun>& run);
  submitResult executeJob(const std::shared_ptr<jobRun>& run);
  // Fetches the document into the job's staged file on the calling thread.
  void fetchNow(const std::shared_ptr<jobRun>& run);
  std::function<void()> cancelFunction(const base::ContextPtr& jobCtx, const std::string& jobID);
  // Records a step in the ledger, when there is one; a failure is logged
  // and the job goes on.
  void record(const std::string& jobID, const char* step,
              const std::function<base::Error()>& write);
  // Records a step on the ledger's own lane, in the order steps are asked
  // for, then runs `then` (on that lane, or after timing_.ledgerWait if the
  // disk is slower). The caller never waits on the disk.
  void recordThen(const std::string& jobID, const char* step, std::function<base::Error()> write,
                  std::function<void()> then);
  // Deletes the spooler jobs of cancels an earlier process recorded and did
  // not finish.
  void finishCancel(const LedgerJob& job);
  void failJob(const base::ContextPtr& jobCtx, const std::string& jobID,
               const std::shared_ptr<jobState>& st, const std::string& code,
               const std::string& message);
  int64_t stagingLimit();

  // Following spooled jobs (tracking.cc).
  // Adds the job to its printer's status queries; returns at once. A job
  // cancelled already has its spooler job deleted instead.
  void trackJob(const base::ContextPtr& jobCtx, const std::string& jobID,
                const std::shared_ptr<jobState>& st, const std::string& printer,
                const std::string& handle);
  // Starts each printer's status query once a poll interval, and counts a
  // query that does not return in time against its jobs.
  void trackLoop();
  // On the printer's status lane: one query for the printer's due jobs.
  void queryPrinter(const std::string& printer, std::vector<std::string> jobIDs,
                    std::vector<std::string> handles);
  // The service cancelled the job: a tracked one leaves the queries and its
  // spooler job is deleted.
  void untrackCancelled(const std::string& jobID);
  // Deletes the spooler job on the printer's deletion lane. A job the
  // service cancelled is recorded so; one deleted because it reached the
  // spooler after it was reported failed keeps that outcome.
  void deleteSpooled(const std::string& jobID, const std::string& printer,
                     const std::string& handle, bool cancelledByService);

  // Status reporting (reporting.cc).
  void report(const std::string& jobID, const std::shared_ptr<jobState>& st,
              gateway::JobStatusData data);
  // A final report, once recorded.
  void deliverFinal(const std::string& jobID, const std::shared_ptr<jobState>& st,
                    gateway::JobStatusData data);
  void queueReportLocked(const std::shared_ptr<session>& s, const std::string& jobID,
                         const std::shared_ptr<jobState>& st) REQUIRES(mu_);
  // `ob` marking the job's final report delivered (and recorded so) once written.
  outbound withFlushRecord(outbound ob, const std::string& jobID,
                           const std::shared_ptr<jobState>& st);
  void resendUnflushedLocked(const std::shared_ptr<session>& s) REQUIRES(mu_);
  void offerPendingReports(const std::shared_ptr<session>& s);

  std::shared_ptr<Client> client_;
  std::shared_ptr<spooler::Spooler> spooler_;
  base::LoggerPtr logger_;
  std::shared_ptr<Ledger> ledger_;  // set before Run, or none

  // Guards jobs_, seen_, pendingReports_, session_, status_ and every
  // jobState's report fields (those the analysis cannot name from jobState).
  // After notifyMu_, before trackMu_.
  base::Mutex mu_ ACQUIRED_AFTER(notifyMu_);
  std::map<std::string, std::shared_ptr<jobState>> jobs_ GUARDED_BY(mu_);
  SeenJobs seen_ GUARDED_BY(mu_);
  // Jobs whose latest report found this session's send queue full: offered
  // again as soon as the writer makes room. A new session starts without
  // them: only final reports carry across sessions.
  std::set<std::string> pendingReports_ GUARDED_BY(mu_);
  std::shared_ptr<session> session_ GUARDED_BY(mu_);
  Status status_ GUARDED_BY(mu_);

  // Serialises deliveries to onStatus_; the first of the agent's locks.
  base::Mutex notifyMu_;
  std::function<void(const Status&)> onStatus_;
  LoopObserver loop_;  // set before Run
  // When the read loop took its current message off the connection; max()
  // while it waits for the next. Written by Run's thread, read by the writer.
  std::atomic<std::chrono::steady_clock::time_point> readBusySince_{
      std::chrono::steady_clock::time_point::max()};

  // The parent of every job context and the end of every task; only
  // Shutdown ends it.
  base::ContextPtr lifetime_;
  // Guards tasks_; a leaf, taken under Executor::mu_ when a lane starts a
  // thread.
  base::Mutex tasksMu_;
  base::CondVar tasksDone_;
  int tasks_ GUARDED_BY(tasksMu_) = 0;

  std::unique_ptr<Executor> executor_;  // job lanes, one per printer
  std::unique_ptr<Executor> side_;      // one thread a lane: status, deletions, guards
  std::shared_ptr<StagingGate> staging_;

  // Guards the fields below; taken after mu_, never before.
  base::Mutex trackMu_ ACQUIRED_AFTER(mu_);
  std::map<std::string, trackedJob> tracked_ GUARDED_BY(trackMu_);
  // Each printer's status query in flight, by printer: when it started.
  std::map<std::string, std::chrono::steady_clock::time_point> querying_ GUARDED_BY(trackMu_);
  bool trackerRunning_ GUARDED_BY(trackMu_) = false;

  // Guards the inventory's next timer; taken alone.
  base::Mutex syncMu_;
  base::ContextPtr syncTimer_ GUARDED_BY(syncMu_);   // ends when the next pass is due
  base::Registration syncWake_ GUARDED_BY(syncMu_);  // starts that pass

  // Guards the cached staging limit, refreshed on a side lane so that no
  // caller waits on the disk. Taken under StagingGate::mu_ (the gate asks
  // for the limit), held while the refresh is posted (-> Executor::mu_).
  base::Mutex limitMu_;
  std::chrono::steady_clock::time_point limitAt_ GUARDED_BY(limitMu_){};
  int64_t limit_ GUARDED_BY(limitMu_) = 0;
  bool limitRefreshing_ GUARDED_BY(limitMu_) = false;

  // Guards the printers the spooler listed last, and the jobs waiting for a
  // fresh listing. Taken alone, or before Executor::mu_.
  base::Mutex printersMu_;
  std::set<std::string> listed_ GUARDED_BY(printersMu_);
  std::vector<std::shared_ptr<jobRun>> unlisted_ GUARDED_BY(printersMu_);
  bool listingQueued_ GUARDED_BY(printersMu_) = false;
  std::chrono::steady_clock::time_point missListedAt_ GUARDED_BY(printersMu_){};

  AgentTiming timing_;
  std::shared_ptr<base::Clock> clock_ = base::SystemClock();
  WsDialer dial_;
  std::function<int64_t(int64_t)> randInt63n_;
  std::function<base::Result<int64_t>(const std::string&)> freeSpace_;
};

}  // namespace qb::agent
