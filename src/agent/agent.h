// The agent: one WebSocket session to the service kept alive with a jittered
// back-off, the printer inventory posted every minute, print jobs run from
// dispatch to their final status, and final statuses delivered at least once
// across reconnects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "agent/client.h"
#include "agent/executor.h"
#include "agent/ledger.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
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

// Longest wait for fetching, staging and submitting one job.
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
  // Jobs fetched, staged and submitted at once, overall and for one printer;
  // the rest wait their turn in the order they came.
  int jobWorkers = 8;
  int jobWorkersPerPrinter = 4;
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

// Dials the service's WebSocket endpoint; replaceable in tests.
using WsDialer = std::function<base::Result<std::unique_ptr<transport::WsConn>>(
    const base::ContextPtr&, const std::string&,
    const std::vector<std::pair<std::string, std::string>>&, size_t)>;

// A job's record in the agent's table; guarded by Agent::mu_ except `cancel`.
struct jobState {
  std::function<void()> cancel;
  std::optional<gateway::JobStatusData> lastReport;
  bool final = false;
  bool flushed = false;
  // The final report waits in the live session's queue. One dropped on a
  // full queue is offered again as soon as the writer makes room, so a busy
  // session cannot strand a job's outcome until the next reconnect.
  bool queued = false;
  // The service cancelled the job: it will get no final report and no longer
  // counts as active.
  bool cancelled = false;
};

// A job whose final report is known and not yet delivered (decided by an
// earlier process, or answered again from the ledger).
std::shared_ptr<jobState> finishedJobState(const gateway::JobStatusData& outcome);

// A message waiting for a session's writer, with what to do once written.
struct outbound {
  gateway::Message msg;
  std::function<void()> onSent;
};

// One live connection and its send queue.
struct session {
  explicit session(std::unique_ptr<transport::WsConn> c) : ws(std::move(c)) {}
  std::unique_ptr<transport::WsConn> ws;
  base::Chan<outbound> send{32};
};

// A job's document on its way to the spooler: written to a temporary file as
// it downloads, so a large document is never held whole in memory. The file
// goes with the object if nothing removed it before.
struct stagedDocument {
  stagedDocument() = default;
  stagedDocument(const stagedDocument&) = delete;
  stagedDocument& operator=(const stagedDocument&) = delete;
  ~stagedDocument();

  // Appends bytes of the download, creating the file with the first.
  base::Error Write(std::string_view bytes);
  // Removes the file, if there is one; a failure is logged.
  void Remove(const base::LoggerPtr& logger);

  std::unique_ptr<base::NewFile> file;
  std::string path;
  size_t bytes = 0;
  bool fetched = false;
  base::Error fetchErr;  // the download failed
  base::Error stageErr;  // the disk refused the bytes
};

// What one execution attempt (fetch, stage, submit) produced.
struct submitResult {
  std::string handle;
  std::string failCode;
  std::string failMsg;
  base::Error err;
};

class Agent : public std::enable_shared_from_this<Agent> {
 public:
  // With no logger, the process-wide default logger is used.
  static std::shared_ptr<Agent> New(std::shared_ptr<Client> client,
                                    std::shared_ptr<spooler::Spooler> spooler,
                                    base::LoggerPtr logger);

  // Installs the status observer; call before Run. The callback runs on
  // whichever task changed the status, one call at a time, and must return
  // quickly without calling back into the agent.
  void SetStatusListener(std::function<void(const Status&)> onStatus);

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
  // for them). Call once, before Run.
  void UseLedger(std::shared_ptr<Ledger> ledger);

  // For tests.
  void SetTimingForTesting(const AgentTiming& timing);
  void SetDialerForTesting(WsDialer dialer) { dial_ = std::move(dialer); }
  void SetRandomForTesting(std::function<int64_t(int64_t)> r) { randInt63n_ = std::move(r); }
  Status SnapshotForTesting();

  struct Private {};
  Agent(Private, std::shared_ptr<Client> client, std::shared_ptr<spooler::Spooler> spooler,
        base::LoggerPtr logger);

 private:
  // Session (run loop).
  base::Error runSession(const base::ContextPtr& ctx);
  void writeLoop(const base::ContextPtr& ctx, const std::shared_ptr<session>& s);
  void pingLoop(const base::ContextPtr& ctx, const std::shared_ptr<session>& s);
  void handleMessage(const base::ContextPtr& ctx, const std::string& type,
                     const std::optional<std::string>& data);
  void setSession(std::shared_ptr<session> s);
  void notify();
  // Runs `task` on a thread of its own that Shutdown waits for.
  void spawn(std::function<void()> task);
  // Counts work that Shutdown waits for without a thread of its own (a
  // download in flight); every holdTask is matched by one releaseTask.
  void holdTask();
  void releaseTask();

  // Inventory.
  base::Error syncAll(const base::ContextPtr& ctx);
  void syncLoop(const base::ContextPtr& ctx);

  // Jobs.
  void handleDispatch(const gateway::JobDispatchData& d);
  // Queues the job's execution on the executor, under the guard of
  // spoolTimeout. `resume`: an earlier process accepted the job and stopped
  // before the spooler confirmed it, so the spooler is searched first.
  void runJob(const base::ContextPtr& jobCtx, const std::shared_ptr<jobState>& st,
              const gateway::JobDispatchData& d, bool resume);
  // What came of the execution, once it returned within its guard.
  void finishExecution(const base::ContextPtr& jobCtx, const std::shared_ptr<jobState>& st,
                       const gateway::JobDispatchData& d, const submitResult& result);
  // The handle under which the spooler holds the job from an earlier
  // attempt, or nothing.
  std::optional<std::string> findInterrupted(const base::ContextPtr& jobCtx,
                                             const gateway::JobDispatchData& d);
  // Stages and submits the job's document, fetching it first unless that
  // was done before the worker took the job.
  submitResult executeJob(const base::ContextPtr& jobCtx, const gateway::JobDispatchData& d,
                          const base::LoggerPtr& jobLogger, stagedDocument& doc);
  // Fetches the document into `doc` on the calling thread.
  void fetchNow(const base::ContextPtr& jobCtx, const gateway::JobDispatchData& d,
                stagedDocument& doc);
  // Adds the job to the status sweeps; returns at once. A job cancelled
  // already has its spooler job deleted instead.
  void trackJob(const base::ContextPtr& jobCtx, const std::string& jobID,
                const std::shared_ptr<jobState>& st, const std::string& handle);
  // One task asks the spooler about every tracked job once a poll interval.
  void trackLoop();
  // The service cancelled the job: a tracked one leaves the sweeps and its
  // spooler job is deleted.
  void untrackCancelled(const std::string& jobID);
  void deleteSpooled(const std::string& jobID, const std::string& handle);
  std::function<void()> cancelFunction(const base::ContextPtr& jobCtx, const std::string& jobID);
  // Records a step in the ledger, when there is one; a failure is logged
  // and the job goes on.
  void record(const std::string& jobID, const char* step,
              const std::function<base::Error()>& write);
  void failJob(const base::ContextPtr& jobCtx, const std::string& jobID,
               const std::shared_ptr<jobState>& st, const std::string& code,
               const std::string& message);

  // Status reporting.
  void report(const std::string& jobID, const std::shared_ptr<jobState>& st,
              gateway::JobStatusData data);
  void queueReportLocked(const std::shared_ptr<session>& s, const std::string& jobID,
                         const std::shared_ptr<jobState>& st);
  // `ob` marking the job's final report delivered (and recorded so) once written.
  outbound withFlushRecord(outbound ob, const std::string& jobID,
                           const std::shared_ptr<jobState>& st);
  void resendUnflushedLocked(const std::shared_ptr<session>& s);
  void offerPendingReports(const std::shared_ptr<session>& s);

  std::shared_ptr<Client> client_;
  std::shared_ptr<spooler::Spooler> spooler_;
  base::LoggerPtr logger_;
  std::shared_ptr<Ledger> ledger_;  // set before Run, or none

  std::mutex mu_;  // guards jobs_, session_, status_ and every jobState's report fields
  std::map<std::string, std::shared_ptr<jobState>> jobs_;
  // Jobs whose latest report found the send queue full: offered again as
  // soon as the writer makes room, so a burst loses no job's progress.
  std::set<std::string> pendingReports_;
  std::shared_ptr<session> session_;
  Status status_;

  std::mutex notifyMu_;  // serialises deliveries to onStatus_; taken before mu_
  std::function<void(const Status&)> onStatus_;

  // The parent of every job context and the end of every task; only
  // Shutdown ends it.
  base::ContextPtr lifetime_;
  std::mutex tasksMu_;
  std::condition_variable tasksDone_;
  int tasks_ = 0;  // guarded by tasksMu_

  std::unique_ptr<Executor> executor_;

  // A job between its "sent" and its final report.
  struct trackedJob {
    base::ContextPtr jobCtx;
    std::shared_ptr<jobState> st;
    std::string handle;
    std::chrono::steady_clock::time_point firstPoll;
    bool printing = false;  // "printing" was reported
    int failures = 0;       // status queries failed in a row
  };
  std::mutex trackMu_;  // guards tracked_ and trackerRunning_; taken after mu_, never before
  std::map<std::string, trackedJob> tracked_;
  bool trackerRunning_ = false;

  AgentTiming timing_;
  WsDialer dial_;
  std::function<int64_t(int64_t)> randInt63n_;
};

}  // namespace qb::agent
