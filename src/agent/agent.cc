#include "agent/agent.h"

#include <random>

#include "base/strings.h"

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
constexpr const char* kWebSocketPath = "/v1/agent/ws";

// Close statuses with which the service ends a session.
constexpr int kCloseGoingAway = 1001;
constexpr int kCloseReplaced = 4000;
constexpr int kCloseRevoked = 4001;

int64_t defaultRandInt63n(int64_t n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  if (n <= 0) return 0;
  std::lock_guard<std::mutex> lock(mu);
  return static_cast<int64_t>(rng() % static_cast<uint64_t>(n));
}

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  SetTimingForTesting(timing_);
}

void Agent::SetTimingForTesting(const AgentTiming& timing) {
  timing_ = timing;
  ExecutorLimits limits;
  limits.workers = timing.jobWorkers;
  limits.perKey = timing.jobWorkersPerPrinter;
  limits.guard = timing.spoolTimeout;
  executor_ = std::make_unique<Executor>(
      limits, [this](std::function<void()> task) { spawn(std::move(task)); });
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
  std::lock_guard<std::mutex> lock(mu_);
  Status s = status_;
  for (const auto& [id, st] : jobs_) {
    if (!st->final && !st->cancelled) ++s.ActiveJobs;
  }
  return s;
}

Error Agent::Run(const ContextPtr& ctx) {
  if (Error err = syncAll(ctx)) {
    if (IsRevoked(err)) return ErrDeviceRevoked;
    logger_->Warn("initial sync failed", {{"error", err}});
  }
  // The inventory task belongs to ctx, not to this call: it stops when the
  // caller cancels ctx, or at Shutdown.
  auto inventoryCtx = base::Context::WithCancel(ctx);
  auto endWithAgent = std::make_shared<base::Registration>(
      lifetime_->OnDone([inventoryCtx] { inventoryCtx->Cancel(); }));
  spawn([this, inventoryCtx, endWithAgent] { syncLoop(inventoryCtx); });

  std::chrono::nanoseconds base = timing_.firstReconnectDelay;
  for (;;) {
    auto started = std::chrono::steady_clock::now();
    Error err = runSession(ctx);
    if (ctx->Done()) return Error();
    if (err.Is(ErrDeviceRevoked)) return ErrDeviceRevoked;
    if (err.Is(ErrReplaced)) return ErrReplaced;
    if (err) logger_->Warn("connection lost", {{"error", err}});
    auto step =
        NextReconnect(base, std::chrono::steady_clock::now() - started, timing_, randInt63n_);
    if (!ctx->SleepFor(step.wait)) return Error();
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
  auto sessionCtx = base::Context::WithCancel(ctx);
  std::thread writer([this, sessionCtx, s] { writeLoop(sessionCtx, s); });
  std::thread pinger([this, sessionCtx, s] { pingLoop(sessionCtx, s); });

  Error readErr;
  for (;;) {
    auto text = s->ws->Read(sessionCtx);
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
    handleMessage(sessionCtx, msg->Type, msg->Data);
  }

  sessionCtx->Cancel();
  setSession(nullptr);
  s->ws->Abort();
  writer.join();
  pinger.join();

  if (auto* close = readErr.As<transport::WsCloseDetail>()) {
    if (close->code == kCloseGoingAway) return Error();
    if (close->code == kCloseReplaced) return ErrReplaced;
    if (close->code == kCloseRevoked) return ErrDeviceRevoked;
  }
  return readErr;
}

void Agent::writeLoop(const ContextPtr& ctx, const std::shared_ptr<session>& s) {
  for (;;) {
    auto next = s->send.Receive(ctx);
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

void Agent::pingLoop(const ContextPtr& ctx, const std::shared_ptr<session>& s) {
  auto next = std::chrono::steady_clock::now() + timing_.pingPeriod;
  for (;;) {
    if (!ctx->SleepUntil(next)) return;
    next = NextPingDue(next, std::chrono::steady_clock::now(), timing_.pingPeriod);
    auto msg = gateway::NewMessage(std::string(gateway::kTypePing), base::Json(unixMillis()));
    if (msg.ok()) s->send.TrySend(outbound{std::move(*msg), nullptr});
  }
}

namespace {
Error unmarshalMissing() {
  return Error::New("missing data");
}
}  // namespace

void Agent::handleMessage(const ContextPtr& /*ctx*/, const std::string& type,
                          const std::optional<std::string>& data) {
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
    std::shared_ptr<jobState> st;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = jobs_.find(c.JobID);
      if (it == jobs_.end()) return;
      st = it->second;
      if (!st->final) st->cancelled = true;
    }
    st->cancel();
    notify();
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

void Agent::setSession(std::shared_ptr<session> s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_.Connected = s != nullptr;
    // In the same hold of the lock that makes the session visible: a final
    // report made meanwhile is then queued either here or by its own report,
    // never by both.
    if (s) resendUnflushedLocked(s);
    session_ = std::move(s);
  }
  notify();
}

void Agent::spawn(std::function<void()> task) {
  holdTask();
  std::thread([self = shared_from_this(), task = std::move(task)]() mutable {
    task();
    // What the task holds goes before the count drops: Shutdown's caller may
    // free whatever it refers to as soon as the count reaches zero.
    task = nullptr;
    self->releaseTask();
  }).detach();
}

void Agent::holdTask() {
  std::lock_guard<std::mutex> lock(tasksMu_);
  ++tasks_;
}

void Agent::releaseTask() {
  std::lock_guard<std::mutex> lock(tasksMu_);
  if (--tasks_ == 0) tasksDone_.notify_all();
}

bool Agent::Shutdown(std::chrono::milliseconds limit) {
  lifetime_->Cancel();
  executor_->Stop();
  std::unique_lock<std::mutex> lock(tasksMu_);
  return tasksDone_.wait_for(lock, limit, [this] { return tasks_ == 0; });
}

void Agent::notify() {
  if (!onStatus_) return;
  std::lock_guard<std::mutex> notifyLock(notifyMu_);
  Status snapshot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    snapshot = status_;
    snapshot.ActiveJobs = 0;
    for (const auto& [id, st] : jobs_) {
      if (!st->final && !st->cancelled) ++snapshot.ActiveJobs;
    }
  }
  onStatus_(snapshot);
}

// ---- Inventory ----

Error Agent::syncAll(const ContextPtr& ctx) {
  auto printers = spooler_->ListPrinters(ctx);
  if (!printers.ok()) return printers.error();
  std::vector<reportedPrinter> list;
  list.reserve(printers->size());
  for (const auto& p : *printers) list.push_back({p.SystemName, p.State, p.Capabilities});
  if (Error err = client_->SyncPrinters(ctx, list)) return err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_.Printers = static_cast<int>(list.size());
  }
  notify();
  return client_->SyncScales(ctx);
}

void Agent::syncLoop(const ContextPtr& ctx) {
  auto next = std::chrono::steady_clock::now() + timing_.inventoryPeriod;
  for (;;) {
    if (!ctx->SleepUntil(next)) return;
    Error err = syncAll(ctx);
    if (err && !ctx->Done()) logger_->Warn("sync failed", {{"error", err}});
    // One pass at a time: a tick missed during a long pass runs at once,
    // further missed ticks are dropped.
    next += timing_.inventoryPeriod;
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
  }
}

// ---- Status reporting ----

void Agent::report(const std::string& jobID, const std::shared_ptr<jobState>& st,
                   JobStatusData data) {
  bool final = data.Status == gateway::kStatusSucceeded || data.Status == gateway::kStatusFailed;
  // On the disk before it can reach the service, and outside the lock.
  if (final) record(jobID, "final", [&] { return ledger_->Final(data); });
  {
    std::lock_guard<std::mutex> lock(mu_);
    st->lastReport = std::move(data);
    st->final = final;
    st->flushed = false;
    if (final) status_.LastJob = std::chrono::system_clock::now();
    if (session_) queueReportLocked(session_, jobID, st);
  }
  notify();
}

void Agent::queueReportLocked(const std::shared_ptr<session>& s, const std::string& jobID,
                              const std::shared_ptr<jobState>& st) {
  auto msg =
      gateway::NewMessage(std::string(gateway::kTypeJobStatus), gateway::ToJSON(*st->lastReport));
  if (!msg.ok()) {
    logger_->Error("build job.status", {{"job_id", jobID}, {"error", msg.error()}});
    return;
  }
  outbound ob{std::move(*msg), nullptr};
  bool queued = false;
  if (!st->final) {
    queued = s->send.TrySend(std::move(ob));
  } else {
    queued = st->queued = s->send.TrySend(withFlushRecord(std::move(ob), jobID, st));
  }
  if (queued) {
    pendingReports_.erase(jobID);
  } else {
    pendingReports_.insert(jobID);
  }
}

outbound Agent::withFlushRecord(outbound ob, const std::string& jobID,
                                const std::shared_ptr<jobState>& st) {
  std::weak_ptr<Agent> weak = weak_from_this();
  ob.onSent = [weak, st, jobID] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      st->flushed = true;
      st->queued = false;
      // The ledger answers for a delivered outcome from now on; the table
      // keeps only what is still in flight.
      if (self->ledger_ && st->final) {
        auto it = self->jobs_.find(jobID);
        if (it != self->jobs_.end() && it->second == st) self->jobs_.erase(it);
      }
    }
    self->record(jobID, "flushed", [&] { return self->ledger_->Flushed(jobID); });
  };
  return ob;
}

void Agent::UseLedger(std::shared_ptr<Ledger> ledger) {
  ledger_ = std::move(ledger);
  for (const LedgerJob& j : ledger_->Jobs()) {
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
    trackJob(jobCtx, j.jobID, st, *j.handle);
  }
  notify();
}

void Agent::resendUnflushedLocked(const std::shared_ptr<session>& s) {
  // A new session's queue is empty: whatever a previous queue held is gone.
  for (const auto& [id, st] : jobs_) {
    if (st->final && !st->flushed) queueReportLocked(s, id, st);
  }
}

void Agent::offerPendingReports(const std::shared_ptr<session>& s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (session_ != s) return;
  while (!pendingReports_.empty() && s->send.Size() < s->send.Capacity()) {
    std::string id = *pendingReports_.begin();
    auto it = jobs_.find(id);
    const jobState* st = it == jobs_.end() ? nullptr : it->second.get();
    // Only the job's latest report goes, and a final one only until it is
    // written or waiting in the queue.
    if (!st || !st->lastReport || (st->final && (st->flushed || st->queued))) {
      pendingReports_.erase(id);
      continue;
    }
    queueReportLocked(s, id, it->second);
    if (pendingReports_.count(id)) break;
  }
}

}  // namespace qb::agent
