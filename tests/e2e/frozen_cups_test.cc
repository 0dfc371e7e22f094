// A print system that stops answering: the real Agent with the CUPS spooler
// and the local test service, against a private cupsd that is frozen with
// SIGSTOP mid-run (every IPP request then waits, as with a hung print system)
// and continued later with SIGCONT.
//
// Jobs dispatched while the server is frozen must end "failed" at their guard
// with the time-out text, and must not print once the server comes back:
// their submissions return then, and the agent deletes what they spooled.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/file.h"
#include "base/json.h"
#include "spooler/spooler.h"
#include "support/cups_session.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace qb::agent {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kGuard = 3s;
// Room for a loaded two-core machine and the sanitizers on top of the guard.
constexpr auto kGuardMargin = 7s;
constexpr const char* kTimeoutText =
    "The job did not reach the local spooler within 3s; a driver or network call appears to be "
    "stuck.";

// A test that cannot run here is skipped, unless the test command demands
// every prerequisite (QB_REQUIRE_PREREQUISITES=1): there it fails, so the
// test cannot drop out of CI unnoticed.
bool prerequisitesRequired() {
  const char* v = std::getenv("QB_REQUIRE_PREREQUISITES");
  return v != nullptr && std::string(v) == "1";
}

// The real spooler, with every call counted while it runs (so a test can
// wait until calls stuck in the frozen server have come back) and the handle
// of each job it spooled kept by the job's title.
class WatchedSpooler : public spooler::Spooler {
 public:
  explicit WatchedSpooler(std::shared_ptr<spooler::Spooler> real) : real_(std::move(real)) {}

  base::Error Cancel(const base::ContextPtr& ctx, const std::string& handle) override {
    Running call(this);
    return real_->Cancel(ctx, handle);
  }
  base::Result<std::vector<spooler::DiscoveredPrinter>> ListPrinters(
      const base::ContextPtr& ctx) override {
    Running call(this);
    return real_->ListPrinters(ctx);
  }
  base::Result<spooler::SpoolStatus> Status(const base::ContextPtr& ctx,
                                            const std::string& handle) override {
    Running call(this);
    return real_->Status(ctx, handle);
  }
  std::vector<base::Result<spooler::SpoolStatus>> Statuses(
      const base::ContextPtr& ctx, const std::vector<std::string>& handles) override {
    Running call(this);
    return real_->Statuses(ctx, handles);
  }
  base::Result<std::string> Submit(const base::ContextPtr& ctx,
                                   const spooler::SubmitRequest& req) override {
    Running call(this);
    auto handle = real_->Submit(ctx, req);
    if (handle.ok()) {
      std::lock_guard<std::mutex> lock(mu_);
      spooled_[req.Title] = *handle;
    }
    return handle;
  }
  base::Result<std::optional<std::string>> FindByTag(const base::ContextPtr& ctx,
                                                     const std::string& printer,
                                                     const std::string& tag) override {
    Running call(this);
    return real_->FindByTag(ctx, printer, tag);
  }

  // Whether a moment came within `limit` when no call was running.
  bool WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
  }
  std::optional<std::string> SpooledHandle(const std::string& title) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = spooled_.find(title);
    if (it == spooled_.end()) return std::nullopt;
    return it->second;
  }
  spooler::Spooler& Real() { return *real_; }

 private:
  struct Running {
    explicit Running(WatchedSpooler* s) : s(s) {
      std::lock_guard<std::mutex> lock(s->mu_);
      ++s->running_;
    }
    ~Running() {
      std::lock_guard<std::mutex> lock(s->mu_);
      if (--s->running_ == 0) s->idle_.notify_all();
    }
    WatchedSpooler* s;
  };

  std::shared_ptr<spooler::Spooler> real_;
  std::mutex mu_;  // guards running_ and spooled_
  std::condition_variable idle_;
  int running_ = 0;
  std::map<std::string, std::string> spooled_;  // title -> handle
};

// Freezes and continues one process; continues it when it goes, so that a
// failed test leaves no frozen server behind for the rest of the process.
class ProcessFreezer {
 public:
  explicit ProcessFreezer(pid_t pid) : pid_(pid) {}
  ProcessFreezer(const ProcessFreezer&) = delete;
  ProcessFreezer& operator=(const ProcessFreezer&) = delete;
  ~ProcessFreezer() { Thaw(); }

  bool Freeze() {
    frozen_ = ::kill(pid_, SIGSTOP) == 0;
    return frozen_;
  }
  void Thaw() {
    if (frozen_) ::kill(pid_, SIGCONT);
    frozen_ = false;
  }

 private:
  pid_t pid_;
  bool frozen_ = false;
};

// When, after the thaw, the next jobs are dispatched.
enum class NextJobs {
  kAtOnce,  // while the calls stuck in the frozen server are still coming back
  // Once they are back: the jobs they spooled then reach an idle printer, and
  // only their deletion keeps them from printing.
  kOnceStuckCallsReturned,
};

// A final report of one job.
struct Final {
  std::string status, code, message;
};

class FrozenCupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = qb::testing::CupsSession::Get();
    if (session_ == nullptr) {
      prerequisiteMissing("no private CUPS server: " + qb::testing::CupsSession::startError());
      return;
    }
    auto real = spooler::NewPlatformSpooler(logs_.Logger());
    if (!real.ok()) {
      prerequisiteMissing(real.error().Message());
      return;
    }
    const char* queue = std::getenv("QB_CUPS_RAW_QUEUE");
    ASSERT_NE(queue, nullptr) << "the CUPS session names no raw queue";
    queue_ = queue;

    auto pidText = base::ReadFile(session_->Dir() + "/cupsd.pid");
    ASSERT_TRUE(pidText.ok()) << pidText.error().Message();
    pid_t pid = static_cast<pid_t>(std::atol(pidText->c_str()));
    ASSERT_GT(pid, 0) << *pidText;
    // The pid file must name cupsd itself, not a shell or setsid before it.
    auto comm = base::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm.ok()) {
      ASSERT_EQ(comm->substr(0, 5), "cupsd") << "pid " << pid;
    }
    cupsd_ = std::make_unique<ProcessFreezer>(pid);

    spooler_ = std::make_shared<WatchedSpooler>(std::move(*real));
    // After the CUPS session, which outlives the test, started with the
    // machine's temporary folder.
    staging_.emplace();
    agent_ =
        Agent::New(Client::New(svc_.BaseURL() + "/", "tok", "v-test"), spooler_, logs_.Logger());
    AgentTiming timing;
    timing.inventoryPeriod = 1h;
    timing.spoolTimeout = kGuard;
    timing.spoolPollInterval = 100ms;
    agent_->SetTimingForTesting(timing);
    ctx_ = base::Context::WithCancel(base::Context::Background());
    runner_ = std::thread([this] { (void)agent_->Run(ctx_); });
    peer_ = svc_.WaitForConnection();
    ASSERT_NE(peer_, nullptr) << "the agent did not connect";
  }

  // The server is continued before anything waits on the agent: its tasks
  // may be in calls to the frozen server.
  ~FrozenCupsTest() override {
    if (cupsd_) cupsd_->Thaw();
    if (ctx_) ctx_->Cancel();
    if (runner_.joinable()) runner_.join();
    if (agent_) {
      EXPECT_TRUE(agent_->Shutdown(30s)) << "agent tasks still running";
    }
    svc_.Stop();
    if (HasFailure()) {
      for (const auto& line : logs_.Lines()) std::fprintf(stderr, "agent: %s", line.c_str());
    }
  }

  // The whole scenario: a job prints, three jobs meet the frozen server,
  // two more follow the thaw.
  void freezeAndThaw(NextJobs next);

  void prerequisiteMissing(const std::string& why) {
    if (prerequisitesRequired()) FAIL() << why << " (QB_REQUIRE_PREREQUISITES is set)";
    GTEST_SKIP() << why;
  }

  // Dispatches a raw job whose document names it; returns the document.
  std::string dispatch(const std::string& id) {
    std::string doc = "frozen cups test " + id + " " + nonce_ + "\n";
    svc_.SetJobContent(id, doc);
    peer_->Send(R"({"type":"job.dispatch","data":{"job_id":")" + id +
                R"(","printer_id":"p1","printer_system_name":")" + queue_ + R"(","title":")" + id +
                R"(","copies":1,"options":null,"content":{"format":"raw","inline":true}}})");
    return doc;
  }

  // Every final report of the job so far, and how many reports it had.
  std::vector<Final> finals(const std::string& id, int* reports = nullptr) {
    std::vector<Final> out;
    int n = 0;
    for (const auto& msg : peer_->Messages()) {
      auto parsed = base::ParseJSON(msg);
      if (!parsed.ok() || !parsed->is_object() || parsed->value("type", "") != "job.status") {
        continue;
      }
      const auto& data = (*parsed)["data"];
      if (!data.is_object() || data.value("job_id", "") != id) continue;
      ++n;
      std::string status = data.value("status", "");
      if (status != "succeeded" && status != "failed") continue;
      Final f{status, "", ""};
      if (data.contains("error") && data["error"].is_object()) {
        f.code = data["error"].value("code", "");
        f.message = data["error"].value("message", "");
      }
      out.push_back(f);
    }
    if (reports) *reports = n;
    return out;
  }

  // The job's first final report, waiting for it until `deadline`.
  std::optional<Final> waitFinal(const std::string& id, Clock::time_point deadline) {
    for (;;) {
      auto f = finals(id);
      if (!f.empty()) return f.front();
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The documents of this test that the printer behind the raw queue
  // received (the server is the process's, shared by its tests). The sink
  // names a job's file .bin once its connection has closed; .part while it
  // is still receiving.
  std::vector<std::string> printed(bool* receiving = nullptr) {
    std::vector<std::string> docs;
    if (receiving) *receiving = false;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(session_->Sink("raw"), ec)) {
      if (e.path().extension() == ".part" && receiving) *receiving = true;
      if (e.path().extension() != ".bin") continue;
      auto data = base::ReadFile(e.path().string());
      if (data.ok() && data->find(nonce_) != std::string::npos) docs.push_back(*data);
    }
    return docs;
  }

  bool waitPrinted(const std::string& doc, std::chrono::seconds limit = 30s) {
    auto deadline = Clock::now() + limit;
    do {
      auto docs = printed();
      if (std::find(docs.begin(), docs.end(), doc) != docs.end()) return true;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < deadline);
    return false;
  }

  // The queue's jobs not yet finished, as lpstat lists them; nothing when
  // lpstat fails.
  std::optional<std::string> unfinishedJobs() {
    std::string cmd = "lpstat -o " + queue_ + " 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return out;
  }

  // Waits until the queue holds no job that is not finished and the printer
  // receives nothing; returns what was left when `limit` passed.
  std::string waitSettled(std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    std::string left;
    for (;;) {
      auto jobs = unfinishedJobs();
      bool receiving = false;
      printed(&receiving);
      if (jobs && jobs->empty() && !receiving) return "";
      left = jobs ? *jobs : "lpstat failed";
      if (receiving) left += "(the printer is receiving a document)";
      if (Clock::now() >= deadline) return left;
      std::this_thread::sleep_for(50ms);
    }
  }

  // The agent's temporary folder: gone only after everything else.
  std::optional<qb::testing::StagingDir> staging_;
  qb::testing::CupsSession* session_ = nullptr;
  std::string queue_;
  std::string nonce_ = std::to_string(Clock::now().time_since_epoch().count()) + "-" +
                       std::to_string(std::random_device()());
  qb::testing::TestService svc_;
  qb::testing::LogCapture logs_;
  std::shared_ptr<WatchedSpooler> spooler_;
  std::shared_ptr<Agent> agent_;
  base::ContextPtr ctx_;
  std::thread runner_;
  std::shared_ptr<qb::testing::WsPeer> peer_;
  std::unique_ptr<ProcessFreezer> cupsd_;
};

void FrozenCupsTest::freezeAndThaw(NextJobs next) {
  // The server prints before it is frozen.
  std::string before = dispatch("before-freeze");
  auto first = waitFinal("before-freeze", Clock::now() + 30s);
  ASSERT_TRUE(first.has_value()) << "no final report for the job before the freeze";
  ASSERT_EQ(first->status, "succeeded") << first->code << ": " << first->message;
  ASSERT_TRUE(waitPrinted(before));

  ASSERT_TRUE(cupsd_->Freeze());
  const std::vector<std::string> frozenJobs = {"frozen-1", "frozen-2", "frozen-3"};
  std::map<std::string, std::string> frozenDocs;
  auto dispatchedAt = Clock::now();
  for (const auto& id : frozenJobs) frozenDocs[id] = dispatch(id);
  for (const auto& id : frozenJobs) {
    auto f = waitFinal(id, dispatchedAt + kGuard + kGuardMargin);
    ASSERT_TRUE(f.has_value()) << id << ": no final report within the guard ("
                               << std::chrono::seconds(kGuard).count() << " s) and "
                               << std::chrono::seconds(kGuardMargin).count() << " s";
    EXPECT_EQ(f->status, "failed") << id;
    EXPECT_EQ(f->code, "spool_error") << id;
    EXPECT_EQ(f->message, kTimeoutText) << id;
  }
  cupsd_->Thaw();
  if (next == NextJobs::kOnceStuckCallsReturned) {
    ASSERT_TRUE(spooler_->WaitIdle(60s)) << "spooler calls still running a minute after the thaw";
  }

  // Once continued, the server prints new jobs.
  std::vector<std::string> after = {dispatch("after-thaw-1"), dispatch("after-thaw-2")};
  for (const auto& id : {"after-thaw-1", "after-thaw-2"}) {
    auto f = waitFinal(id, Clock::now() + 30s);
    ASSERT_TRUE(f.has_value()) << id << ": no final report after the thaw";
    EXPECT_EQ(f->status, "succeeded") << id << ": " << f->code << ": " << f->message;
  }
  for (const auto& doc : after) EXPECT_TRUE(waitPrinted(doc)) << doc;

  // Every call that waited on the frozen server has come back and the queue
  // has nothing left to print: from here on no document can arrive.
  ASSERT_TRUE(spooler_->WaitIdle(60s)) << "spooler calls still running a minute after the thaw";
  std::string left = waitSettled(60s);
  ASSERT_EQ(left, "") << "the queue still holds unfinished jobs a minute after the thaw";

  // Only the jobs that succeeded printed, each once.
  std::vector<std::string> want = {before, after[0], after[1]};
  std::vector<std::string> got = printed();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
  for (const auto& [id, doc] : frozenDocs) {
    EXPECT_EQ(std::count(got.begin(), got.end(), doc), 0)
        << id << " was reported \"failed\" and printed anyway";
    // A submission that came back after the thaw spooled a job: the agent
    // deleted it, so the server has it cancelled, not completed.
    if (auto handle = spooler_->SpooledHandle(id)) {
      auto st = spooler_->Real().Status(base::Context::Background(), *handle);
      ASSERT_TRUE(st.ok()) << st.error().Message();
      EXPECT_NE(*st, spooler::SpoolStatus::kDone) << id << " (" << *handle << ") completed";
    }
    // Nothing but its one "failed" was reported for it.
    int reports = 0;
    auto all = finals(id, &reports);
    EXPECT_EQ(all.size(), 1u) << id;
    EXPECT_EQ(reports, 1) << id << ": reports besides the final one";
  }
}

TEST_F(FrozenCupsTest, JobsWhileFrozenFailAtTheGuardAndNeverPrintNextJobsAtOnce) {
  freezeAndThaw(NextJobs::kAtOnce);
}

TEST_F(FrozenCupsTest, JobsWhileFrozenFailAtTheGuardAndNeverPrintNextJobsOnceCallsReturned) {
  freezeAndThaw(NextJobs::kOnceStuckCallsReturned);
}

}  // namespace
}  // namespace qb::agent
