// Records that the agent's files share: a job's entry in the table, a
// session and its queue, a job on its way to the spooler, a job being
// followed. Nothing outside src/agent includes this.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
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
#include "gateway/protocol.h"
#include "transport/ws.h"

namespace qb::agent {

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

  // Appends bytes of the download, creating the file with the first.
  base::Error Write(std::string_view bytes);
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

// One job from its dispatch until the spooler has it or it failed: what its
// steps (download, the wait for a thread, submission, its guard) share.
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
  // guard. The other is only logged.
  std::atomic<bool> decided{false};
  // Ends at the job's deadline, counted from its dispatch; the download is
  // bound to `fetchCtx`, which ends with it.
  base::ContextPtr guard;
  base::ContextPtr fetchCtx;
  base::Registration onGuard;
  std::mutex mu;              // guards `task`
  Executor::TaskID task = 0;  // its execution, while it waits for a thread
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
