// The run loop: the session with its writer thread, the messages the service
// sends, the status observer, and the printer inventory.
//
// Threads: Run's caller (dial, read loop, handleMessage), each session's
// writer (which also queues the pings), an inventory pass's thread, and the
// deadline thread that starts each pass. mu_ guards the session, the status
// and the job table; notifyMu_ orders the observer's calls; syncMu_ the
// inventory's timer.
#include "agent/agent.h"

#include <random>

#include "agent/executor.h"
#include "agent/internal.h"
#include "agent/staging_gate.h"
#include "base/file.h"
#include "base/heap.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_name.h"

namespace qb::agent {

using base::ContextPtr;
using base::Error;
using gateway::JobStatusData;
using namespace std::chrono_literals;

const Error ErrDeviceRevoked =
    Error::New("device was revoked; re-enroll with a new enrollment token");
const Error ErrReplaced = Error::New("another agent connected for this device");

namespace {

constexpr size_t kMaxIncomingMessage = 32768;

// Documents downloaded and waiting for their turn, at most: each holds a file
// descriptor (a handle on Windows) until it is submitted.
constexpr int kMaxStagedDocuments = 256;
constexpr const char* kWebSocketPath = "/v1/agent/ws";

// Close statuses with which the service ends a session.
constexpr int kCloseGoingAway = 1001;
constexpr int kCloseReplaced = 4000;
constexpr int kCloseRevoked = 4001;

int64_t defaultRandInt63n(int64_t n) {
  static base::Mutex mu;  // guards rng; a leaf
  static std::mt19937_64 rng GUARDED_BY(mu){std::random_device{}()};
  if (n <= 0) return 0;
  base::MutexLock lock(mu);
  return static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
}

int64_t unixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The session URL: the base URL with its first "http" turned into "ws".
std::string sessionURL(const std::string& baseURL) {
  std::string url = baseURL;
  auto pos = url.find("http");
  if (pos != std::string::npos) url.replace(pos, 4, "ws");
  return url + kWebSocketPath;
}

}  // namespace

bool IsRevoked(const Error& err) {
  auto* api = err.As<apiError>();
  return api && api->Code == "invalid_device_token";
}

ReconnectStep NextReconnect(std::chrono::nanoseconds base, std::chrono::nanoseconds sessionLength,
                            const AgentTiming& timing,
                            const std::function<int64_t(int64_t)>& randInt63n) {
  std::chrono::nanoseconds delay = base;
  if (sessionLength > timing.longSession) delay = timing.firstReconnectDelay;
  auto half = delay / 2;
  auto wait = half + std::chrono::nanoseconds(randInt63n(half.count()));
  auto next = std::min<std::chrono::nanoseconds>(2 * delay, timing.maxReconnectDelay);
  return {wait, next};
}

Agent::Agent(Private, std::shared_ptr<Client> client, std::shared_ptr<spooler::Spooler> spooler,
             base::LoggerPtr logger)
    : client_(std::move(client)),
      spooler_(std::move(spooler)),
      logger_(logger ? std::move(logger) : base::Logger::Default()),
      lifetime_(base::Context::WithCancel(base::Context::Background())),
      dial_(transport::DialWebSocket),
      randInt63n_(defaultRandInt63n) {
  // Jobs run on threads that come and go: without a cap, each may leave an
  // arena of its own holding memory.
  base::KeepHeapSmall();
  staging_ = std::make_shared<StagingGate>([this] { return stagingLimit(); }, kMaxStagedDocuments);
  applyTiming(timing_);
}

Agent::~Agent() = default;

void Agent::SetTimingForTesting(const AgentTiming& timing) {
  applyTiming(timing);
}

void Agent::applyTiming(const AgentTiming& timing) {
  timing_ = timing;
  auto spawner = [this](std::function<void()> task) { return spawn(std::move(task)); };
  auto now = [this] { return clock_->Steady(); };
  // Once a burst of jobs is over, what the allocator kept of it goes back to
  // the system: an idle agent should cost what it cost before the burst.
  auto burstOver = [] { base::ReleaseFreeMemory(); };
  ExecutorLimits lanes;
  lanes.perLane = timing.jobWorkersPerPrinter;
  executor_ = std::make_unique<Executor>(lanes, spawner, burstOver, now);
  // One thread a lane: a printer's status queries run one after another, and
  // a stuck one holds a single thread.
  ExecutorLimits side;
  side.perLane = 1;
  // A status and a deletion lane for each printer with lanes, and the
  // agent's own few.
  side.maxLanes = 2 * lanes.maxLanes + 16;
  side_ = std::make_unique<Executor>(side, spawner, burstOver, now);
}

int Agent::LaneThreadsForTesting() {
  return executor_->Threads() + side_->Threads();
}

std::shared_ptr<Agent> Agent::New(std::shared_ptr<Client> client,
                                  std::shared_ptr<spooler::Spooler> spooler,
                                  base::LoggerPtr logger) {
  return std::make_shared<Agent>(Private{}, std::move(client), std::move(spooler),
                                 std::move(logger));
}

void Agent::SetStatusListener(std::function<void(const Status&)> onStatus) {
  onStatus_ = std::move(onStatus);
}

Status Agent::SnapshotForTesting() {
  base::MutexLock lock(mu_);
  Status s = status_;
  for (const auto& [id, st] : jobs_) {
    if (!st->final && !st->cancelled) ++s.ActiveJobs;
  }
  return s;
}

Error Agent::Run(const ContextPtr& ctx) {
  removeStaleStaging();
  if (Error err = syncAll(ctx)) {
    if (IsRevoked(err)) return ErrDeviceRevoked;
    logger_->Warn("initial sync failed", {{"error", err}});
  }
  loopAlive();
  // The inventory task belongs to ctx, not to this call: it stops when the
  // caller cancels ctx, or at Shutdown.
  auto inventoryCtx = base::Context::WithCancel(ctx);
  auto endWithAgent = std::make_shared<base::Registration>(
      lifetime_->OnDone([inventoryCtx] { inventoryCtx->Cancel(); }));
  scheduleSync(inventoryCtx, clock_->Steady() + timing_.inventoryPeriod, endWithAgent);

  std::chrono::nanoseconds base = timing_.firstReconnectDelay;
  for (;;) {
    auto started = clock_->Steady();
    Error err = runSession(ctx);
    if (ctx->Done()) return Error();
    if (err.Is(ErrDeviceRevoked)) return ErrDeviceRevoked;
    if (err.Is(ErrReplaced)) return ErrReplaced;
    if (err) logger_->Warn("connection lost", {{"error", err}});
    auto now = clock_->Steady();
    auto step = NextReconnect(base, now - started, timing_, randInt63n_);
    if (loop_.reconnecting) loop_.reconnecting(step.wait, err);
    loopAlive();
    if (!base::SleepUntil(*clock_, ctx, now + step.wait)) return Error();
    loopAlive();
    base = step.nextBase;
  }
}

Error Agent::runSession(const ContextPtr& ctx) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", "Bearer " + client_->Token());
  if (!client_->Version().empty()) {
    headers.emplace_back("X-Quillbridge-Agent-Version", client_->Version());
  }
  auto dialCtx = base::Context::WithTimeout(ctx, timing_.dialTimeout);
  auto conn = dial_(dialCtx, sessionURL(client_->BaseURL()), headers, kMaxIncomingMessage);
  if (!conn.ok() && dialCtx->Done() && !ctx->Done()) {
    return Error::New("websocket dial: no answer within " +
                      base::FormatDuration(timing_.dialTimeout));
  }
  if (!conn.ok()) {
    auto* status = conn.error().As<transport::HttpStatusDetail>();
    if (status && status->status == 401) return ErrDeviceRevoked;
    return conn.error();
  }

  auto s = std::make_shared<session>(std::move(*conn));
  setSession(s);
  loopAlive();
  auto sessionCtx = base::Context::WithCancel(ctx);
  std::thread writer([this, sessionCtx, s] { writeLoop(sessionCtx, s); });

  Error readErr;
  for (;;) {
    readBusySince_ = std::chrono::steady_clock::time_point::max();
    auto text = s->ws->Read(sessionCtx);
    readBusySince_ = clock_->Steady();
    if (!text.ok()) {
      readErr = text.error();
      break;
    }
    auto msg = gateway::DecodeMessage(*text);
    if (!msg.ok()) {
      s->ws->Close(1007, "failed to unmarshal JSON");
      readErr = msg.error();
      break;
    }
    handleMessage(msg->Type, msg->Data);
  }

  sessionCtx->Cancel();
  setSession(nullptr);
  s->ws->Abort();
  writer.join();

  if (auto* close = readErr.As<transport::WsCloseDetail>()) {
    if (close->code == kCloseGoingAway) return Error();
    if (close->code == kCloseReplaced) return ErrReplaced;
    if (close->code == kCloseRevoked) return ErrDeviceRevoked;
  }
  return readErr;
}

void Agent::writeLoop(const ContextPtr& ctx, const std::shared_ptr<session>& s) {
  base::NameThread("qb-writer");
  // The pings are queued by this thread too, when one is due, so an idle
  // session sleeps until its next ping and no thread of its own keeps time.
  auto nextPing = clock_->Steady() + timing_.pingPeriod;
  base::Clock::Wake wake = clock_->WakeAt(ctx, nextPing);
  for (;;) {
    auto now = clock_->Steady();
    if (now >= nextPing) {
      // The read loop has no period of its own: it waits for the network,
      // healthy however long that takes, or handles one message, which takes
      // moments. Still on one message a whole ping period later, it is stuck,
      // and the loop is not reported alive.
      auto busySince = readBusySince_.load();
      if (busySince == std::chrono::steady_clock::time_point::max() ||
          now - busySince < timing_.pingPeriod) {
        loopAlive();
      }
      nextPing = NextPingDue(nextPing, now, timing_.pingPeriod);
      wake = clock_->WakeAt(ctx, nextPing);
      auto msg = gateway::NewMessage(std::string(gateway::kTypePing),
                                     base::Json(unixMillis(clock_->Now())));
      // Behind whatever waits already; dropped when the queue is full.
      if (msg.ok()) s->send.TrySend(outbound{std::move(*msg), nullptr});
    }
    bool pingDue = false;
    auto next = s->send.ReceiveUntil(wake.ctx, wake.until, &pingDue);
    if (ctx->Done()) return;
    // The wait's own context ends when a clock moved by hand reaches the ping.
    if (pingDue || (!next && wake.ctx->Done())) continue;
    if (!next) return;
    if (Error err = s->ws->Write(ctx, gateway::EncodeMessage(next->msg), timing_.writeTimeout)) {
      // 1006 cannot travel in a close frame: the connection is just torn
      // down, and the read loop ends the session.
      s->ws->Close(1006, "write failed");
      return;
    }
    if (next->onSent) next->onSent();
    offerPendingReports(s);
  }
}

std::chrono::steady_clock::time_point NextPingDue(std::chrono::steady_clock::time_point due,
                                                  std::chrono::steady_clock::time_point now,
                                                  std::chrono::nanoseconds period) {
  auto next = due + period;
  if (next <= now) next += ((now - next) / period + 1) * period;
  return next;
}

namespace {
Error unmarshalMissing() {
  return Error::New("missing data");
}
}  // namespace

void Agent::handleMessage(const std::string& type, const std::optional<std::string>& data) {
  if (type == gateway::kTypePong) return;
  if (type == gateway::kTypeWelcome) {
    if (!data) return;
    gateway::WelcomeData w;
    if (gateway::DecodeWelcome(*data, &w)) return;
    logger_->Info("connected", {{"device_id", w.DeviceID}});
    return;
  }
  if (type == gateway::kTypeJobCancel) {
    gateway::JobCancelData c;
    Error err = data ? gateway::DecodeJobCancel(*data, &c) : unmarshalMissing();
    if (err) {
      logger_->Warn("malformed job.cancel", {{"error", err}});
      return;
    }
    handleCancel(c.JobID);
    return;
  }
  if (type == gateway::kTypeJobDispatch) {
    gateway::JobDispatchData d;
    Error err = data ? gateway::DecodeJobDispatch(*data, &d) : unmarshalMissing();
    if (err) {
      logger_->Warn("malformed job.dispatch", {{"error", err}});
      return;
    }
    handleDispatch(d);
    return;
  }
  logger_->Debug("ignoring unknown message", {{"type", type}});
}

void Agent::handleCancel(const std::string& jobID) {
  std::shared_ptr<jobState> st;
  {
    base::MutexLock lock(mu_);
    auto it = jobs_.find(jobID);
    if (it == jobs_.end()) return;
    st = it->second;
    // A job whose outcome is decided is finished: the cancel changes nothing.
    if (st->final || st->finishing) return;
    // From here on nothing is reported for it, whatever its steps still do.
    st->cancelled = true;
  }
  // On the disk before the deletion it asks for (whose own record follows
  // it on the ledger's lane): a restart neither follows nor answers for the
  // job, and deletes a spooler job this process did not get to.
  recordThen(
      jobID, "cancel", [this, jobID] { return ledger_->CancelRequested(jobID); }, nullptr);
  st->cancel();
  notify();
}

void Agent::setSession(std::shared_ptr<session> s) {
  {
    base::MutexLock lock(mu_);
    status_.Connected = s != nullptr;
    // Reports that found the old session's queue full: the progress among
    // them was made for that session and is not sent on another.
    pendingReports_.clear();
    // In the same hold of the lock that makes the session visible: a final
    // report made meanwhile is then queued either here or by its own report,
    // never by both.
    if (s) resendUnflushedLocked(s);
    session_ = std::move(s);
  }
  notify();
}

bool Agent::spawn(std::function<void()> task) {
  holdTask();
  try {
    std::thread([self = shared_from_this(), task = std::move(task)]() mutable {
      task();
      // What the task holds goes before the count drops: Shutdown's caller may
      // free whatever it refers to as soon as the count reaches zero.
      task = nullptr;
      self->releaseTask();
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads (a process or user limit): the caller fails what it
    // wanted the thread for; the agent goes on.
    releaseTask();
    logger_->Error("could not start a thread", {{"error", e.what()}});
    return false;
  }
  return true;
}

void Agent::holdTask() {
  base::MutexLock lock(tasksMu_);
  ++tasks_;
}

void Agent::releaseTask() {
  base::MutexLock lock(tasksMu_);
  if (--tasks_ == 0) tasksDone_.NotifyAll();
}

bool Agent::Shutdown(std::chrono::milliseconds limit) {
  lifetime_->Cancel();
  staging_->Stop();
  executor_->Stop();
  side_->Stop();
  base::MutexLock lock(tasksMu_);
  return tasksDone_.WaitFor(lock, limit, [this]() REQUIRES(tasksMu_) { return tasks_ == 0; });
}

void Agent::notify() {
  if (!onStatus_) return;
  base::MutexLock notifyLock(notifyMu_);
  Status snapshot;
  {
    base::MutexLock lock(mu_);
    snapshot = status_;
    snapshot.ActiveJobs = 0;
    for (const auto& [id, st] : jobs_) {
      if (!st->final && !st->cancelled) ++snapshot.ActiveJobs;
    }
  }
  onStatus_(snapshot);
}

void Agent::removeStaleStaging() {
  auto removed = base::RemoveStaleTempFiles(base::TempDir(), "qbjob-", std::chrono::minutes(1));
  if (!removed.ok()) {
    logger_->Warn("staging: could not look for documents left behind",
                  {{"error", removed.error()}});
  } else if (*removed > 0) {
    logger_->Info("staging: removed documents an earlier run left behind", {{"files", *removed}});
  }
}

// ---- Inventory ----

Error Agent::syncAll(const ContextPtr& ctx) {
  auto printers = spooler_->ListPrinters(ctx);
  if (!printers.ok()) return printers.error();
  rememberPrinters(*printers);
  std::vector<reportedPrinter> list;
  list.reserve(printers->size());
  for (const auto& p : *printers) list.push_back({p.SystemName, p.State, p.Capabilities});
  if (Error err = client_->SyncPrinters(ctx, list)) return err;
  {
    base::MutexLock lock(mu_);
    status_.Printers = static_cast<int>(list.size());
  }
  notify();
  return client_->SyncScales(ctx);
}

void Agent::scheduleSync(const ContextPtr& ctx, std::chrono::steady_clock::time_point due,
                         const std::shared_ptr<base::Registration>& endWithAgent) {
  // Between passes the task is only a deadline on the process's deadline
  // thread: no thread of its own sleeps for the minute.
  auto timer = base::WithDeadline(*clock_, ctx, due);
  std::weak_ptr<Agent> weak = weak_from_this();
  base::Registration wake = timer->OnDone([weak, ctx, due, endWithAgent] {
    auto self = weak.lock();
    if (!self || ctx->Done()) return;
    Agent* agent = self.get();
    agent->spawn([agent, ctx, due, endWithAgent] { agent->syncPass(ctx, due, endWithAgent); });
  });
  base::ContextPtr oldTimer;
  base::Registration oldWake;
  {
    base::MutexLock lock(syncMu_);
    oldTimer = std::exchange(syncTimer_, timer);
    oldWake = std::exchange(syncWake_, std::move(wake));
  }
  // The timer before this one has fired (it started the pass that armed this
  // one): dropping it and its registration, outside the lock, frees them.
}

void Agent::syncPass(const ContextPtr& ctx, std::chrono::steady_clock::time_point due,
                     const std::shared_ptr<base::Registration>& endWithAgent) {
  base::NameThread("qb-inventory");
  if (ctx->Done()) return;  // ended while the pass was starting
  Error err = syncAll(ctx);
  if (err && !ctx->Done()) logger_->Warn("sync failed", {{"error", err}});
  if (ctx->Done()) return;
  // One pass at a time: a tick missed during a long pass runs at once,
  // further missed ticks are dropped.
  auto next = due + timing_.inventoryPeriod;
  auto now = clock_->Steady();
  if (next < now) next = now;
  scheduleSync(ctx, next, endWithAgent);
}

}  // namespace qb::agent
