// Records that the agent's files share: a job's entry in the table, a
// session and its queue, a job on its way to the spooler, a job being
// followed. Nothing outside src/agent includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/executor.h"
#include "agent/staging_gate.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "gateway/protocol.h"
#include "transport/ws.h"

namespace qb::agent {

// The side lane that deletes a printer's spooler jobs, one at a time.
inline std::string deletionLane(const std::string& printer) {
  return "delete:" + printer;
}

// A job's record in the agent's table. `cancel` is set once and never
// changed; every other field is guarded by Agent::mu_.
struct jobState {
  std::function<void()> cancel;
  std::optional<gateway::JobStatusData> lastReport;
  bool final = false;
  bool flushed = false;
  // A final report is being recorded; the job can no longer be cancelled.
  bool finishing = false;
  // The final report waits in the live session's queue. One dropped on a
  // full queue is offered again as soon as the writer makes room, so a busy
  // session cannot strand a job's outcome until the next reconnect.
  bool queued = false;
  // The service cancelled the job: nothing more is reported for it, and it
  // no longer counts as active.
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
// goes with the object if nothing removed it before, and its bytes leave the
// staging gate with it.
struct stagedDocument {
  stagedDocument(std::shared_ptr<StagingGate> gate, std::string printer)
      : gate(std::move(gate)), printer(std::move(printer)) {}
  stagedDocument(const stagedDocument&) = delete;
  stagedDocument& operator=(const stagedDocument&) = delete;
  ~stagedDocument();

  // Counted in the gate from its admission, with `reserve` bytes held for it.
  void Entered(int64_t reserve);
  // Appends bytes of the download, creating the file with the first.
  base::Error Write(std::string_view bytes);
  // The download ended: what it did not use of its reservation is released.
  void Settle();
  // Removes the file, if there is one; a failure is logged.
  void Remove(const base::LoggerPtr& logger);
  // Counts the document out of the gate, once.
  void Leave();

  const std::shared_ptr<StagingGate> gate;
  const std::string printer;
  std::unique_ptr<base::NewFile> file;
  std::string path;
  size_t bytes = 0;
  bool fetched = false;
  bool entered = false;  // counted in the gate, from its download's start
  bool left = false;     // counted out of it
  int64_t charged = 0;   // what the gate counts for it: its bytes or its reservation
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

// Where a job is on its way to the spooler; what its timer means depends on
// it.
enum class jobPhase {
  starting,   // being recorded, its printer looked up, waiting for room to stage
  fetching,   // downloading: its own work, under its time limit
  waiting,    // waiting for a thread of its printer's lane: no limit while the
              // printer makes progress
  executing,  // staging and submitting: its own work, under its time limit
  over,       // decided, or handed to the tracker
};

// One job from its dispatch until the spooler has it or it failed: what its
// steps (download, the wait for a thread, submission, its timer) share.
struct jobRun {
  gateway::JobDispatchData d;
  base::ContextPtr jobCtx;
  std::shared_ptr<jobState> st;
  base::LoggerPtr logger;
  // An earlier process accepted the job and stopped before the spooler
  // confirmed it: the spooler is searched first.
  bool resume = false;
  std::unique_ptr<stagedDocument> doc;
  // Set by whichever decides the job first: its execution's result, or its
  // timer. The other is only logged.
  std::atomic<bool> decided{false};
  // The download is bound to `fetchCtx`; the timer stops it.
  base::ContextPtr fetchCtx;

  // Guards the fields below; taken before Executor::mu_ (a waiting job's
  // execution is posted and withdrawn under it), never with Agent::mu_.
  base::Mutex mu;
  jobPhase phase GUARDED_BY(mu) = jobPhase::starting;
  Executor::TaskID task GUARDED_BY(mu) = 0;  // its execution, while it waits for a thread
  std::chrono::steady_clock::time_point waitingSince GUARDED_BY(mu);  // when it began to wait
  // The job's own work so far (download, staging, submission); waits for
  // room or for a thread are not counted.
  std::chrono::nanoseconds worked GUARDED_BY(mu){0};
  std::chrono::steady_clock::time_point workStarted GUARDED_BY(mu);
  std::chrono::steady_clock::time_point workDeadline GUARDED_BY(mu);  // while it works
  // Ends when the job's own work has used its time limit, or when a waiting
  // job's printer is to be looked at again. Only the latest counts.
  uint64_t timerGeneration GUARDED_BY(mu) = 0;
  base::ContextPtr timer GUARDED_BY(mu);
  base::Registration onTimer GUARDED_BY(mu);
};

// A job between its "sent" and its final report. Guarded by Agent::trackMu_.
struct trackedJob {
  base::ContextPtr jobCtx;
  std::shared_ptr<jobState> st;
  std::string printer;
  std::string handle;
  std::chrono::steady_clock::time_point firstPoll;
  bool printing = false;  // "printing" was reported
  int failures = 0;       // status queries failed in a row
  base::Error lastError;
};

}  // namespace qb::agent
