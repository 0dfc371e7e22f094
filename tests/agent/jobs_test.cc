// Print jobs from dispatch to their final status, against the local test
// service and a scripted spooler.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>

#include "agent_harness.h"
#include "base/strings.h"

namespace qb::agent {
namespace {

using namespace std::chrono_literals;
using qb::testing::Reply;

TEST(JobsTest, RawJobFromDispatchToSucceeded) {
  AgentHarness h;
  h.svc.SetJobContent("job-1", "^XA^FDhello^FS^XZ");
  h.spooler->ScriptStatus("1:Label Printer",
                          {spooler::SpoolStatus::kPending, spooler::SpoolStatus::kPrinting,
                           spooler::SpoolStatus::kPrinting, spooler::SpoolStatus::kDone});
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  peer->Send(dispatchMessage("job-1"));

  auto sent = peer->WaitForMessage(statusOf("job-1", "sent"));
  ASSERT_TRUE(sent);
  EXPECT_EQ(
      *sent,
      R"({"type":"job.status","data":{"job_id":"job-1","status":"sent","error":null,"completion_confidence":null}})"
      "\n");
  ASSERT_TRUE(peer->WaitForMessage(statusOf("job-1", "printing")));
  auto done = peer->WaitForMessage(statusOf("job-1", "succeeded"));
  ASSERT_TRUE(done);
  EXPECT_NE(done->find(R"("completion_confidence":"spooler")"), std::string::npos);

  auto subs = h.spooler->Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].content, "^XA^FDhello^FS^XZ");
  EXPECT_EQ(subs[0].req.Title, "Label");
  EXPECT_EQ(subs[0].req.Format, "raw");
  EXPECT_EQ(subs[0].req.PrinterSystemName, "Label Printer");

  // One "printing" although the spooler said so twice.
  int printing = 0;
  for (auto& m : peer->Messages()) printing += statusOf("job-1", "printing")(m) ? 1 : 0;
  EXPECT_EQ(printing, 1);

  // The document came from the service once; the job's reports went out in
  // the order of its steps.
  int fetches = 0;
  for (const auto& r : h.svc.Requests()) fetches += r.target == "/v1/agent/jobs/job-1/content";
  EXPECT_EQ(fetches, 1);
  std::vector<std::string> reports;
  for (const auto& m : peer->Messages()) {
    for (const char* status : {"sent", "printing", "succeeded"}) {
      if (statusOf("job-1", status)(m)) reports.push_back(status);
    }
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"sent", "printing", "succeeded"}));
  EXPECT_TRUE(h.spooler->WaitFor([&] { return h.staging.Files().empty(); }));
  EXPECT_TRUE(h.WaitStatus([](const Status& s) {
    return s.ActiveJobs == 0 && s.LastJob != std::chrono::system_clock::time_point{};
  }));
}

TEST(JobsTest, RepeatedDispatchAnswersWithoutPrintingAgain) {
  AgentHarness h;
  h.svc.SetJobContent("job-1", "data");
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  peer->Send(dispatchMessage("job-1"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("job-1", "succeeded")));
  peer->Send(dispatchMessage("job-1"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("job-1", "succeeded")));
  EXPECT_EQ(h.spooler->Submissions().size(), 1u);
}

TEST(JobsTest, SecondDispatchBeforeAnyReportSendsNothing) {
  AgentHarness h;
  h.svc.Handle("GET", "/v1/agent/jobs/slow/content", Reply::Stalled(100, 1));
  h.svc.SetJobContent("after", "x");
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  auto fetchesOfSlow = [&] {
    size_t n = 0;
    for (const auto& r : h.svc.Requests()) n += r.path == "/v1/agent/jobs/slow/content";
    return n;
  };
  peer->Send(dispatchMessage("slow"));
  ASSERT_TRUE(h.svc.WaitForRequest([](const qb::testing::RecordedRequest& r) {
    return r.path == "/v1/agent/jobs/slow/content";
  }));
  peer->Send(dispatchMessage("slow"));
  // Messages are handled in order: once "after" is done, so is the repeat.
  peer->Send(dispatchMessage("after"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("after", "succeeded")));
  for (const auto& m : peer->Messages()) {
    EXPECT_EQ(m.find(R"("job_id":"slow")"), std::string::npos) << m;
  }
  EXPECT_EQ(fetchesOfSlow(), 1u);

  // Once its document comes, the job is submitted and reported once: a
  // later job's report shows that nothing more of it was on its way.
  h.svc.ReleaseStalls();
  ASSERT_TRUE(WaitReported(*peer, {"slow"}, "succeeded"));
  h.svc.SetJobContent("canary", "x");
  peer->Send(dispatchMessage("canary"));
  ASSERT_TRUE(WaitReported(*peer, {"canary"}, "succeeded"));
  auto subs = h.spooler->Submissions();
  EXPECT_EQ(std::count_if(subs.begin(), subs.end(),
                          [](const auto& s) { return s.req.Tag == "qbagent-job:slow"; }),
            1);
  EXPECT_EQ(countReported(*peer, "slow", "succeeded"), 1);
  EXPECT_EQ(countReported(*peer, "slow", "failed"), 0);
  EXPECT_EQ(fetchesOfSlow(), 1u);
}

TEST(JobsTest, DocumentSources) {
  struct Case {
    const char* name;
    std::string content;
    std::string wantStatus;
    std::string wantBytes;
    std::string wantMessage;
  };
  AgentHarness h;
  h.svc.SetJobContent("inline", "from the service");
  h.svc.Handle("GET", "/docs/a", Reply::Text(200, "from the url"));
  h.svc.Handle("GET", "/docs/missing", Reply::Text(404, "no"));
  std::string base = h.svc.BaseURL();
  Case cases[] = {
      {"url-beats-inline", R"({"format":"raw","url":")" + base + R"(/docs/a","inline":true})",
       "succeeded", "from the url", ""},
      {"inline", R"({"format":"raw","inline":true,"url":null})", "succeeded", "from the service",
       ""},
      {"neither", R"({"format":"raw","inline":false})", "failed", "",
       "Could not fetch the job's document: dispatch carried neither a url nor inline content"},
      {"url-404", R"({"format":"raw","url":")" + base + R"(/docs/missing"})", "failed", "",
       "Could not fetch the job's document: fetch content from " + base +
           "/docs/missing: HTTP 404"},
      {"file-url", R"({"format":"raw","url":"file:///etc/passwd"})", "failed", "", ""},
      // A signed URL's token and a password in the URL stay out of every
      // text the agent writes or sends.
      {"url-secret",
       R"({"format":"raw","url":"http://user:SECRETPW@)" + base.substr(7) +
           R"(/docs/missing?sig=SECRETTOKEN"})",
       "failed", "",
       "Could not fetch the job's document: fetch content from http://xxxxx@" + base.substr(7) +
           "/docs/missing?xxxxx: HTTP 404"},
  };
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  for (auto& c : cases) {
    std::string id = c.name;
    if (id == "inline") h.svc.SetJobContent(id, "from the service");
    peer->Send(dispatchMessage(id, c.content));
    auto msg = peer->WaitForMessage([&](const std::string& m) {
      return statusOf(id, "succeeded")(m) || statusOf(id, "failed")(m);
    });
    ASSERT_TRUE(msg) << c.name;
    EXPECT_TRUE(statusOf(id, c.wantStatus)(*msg)) << c.name << ": " << *msg;
    if (c.wantStatus == "failed") {
      EXPECT_NE(msg->find(R"("code":"content_unavailable")"), std::string::npos) << *msg;
      if (!c.wantMessage.empty()) {
        EXPECT_NE(msg->find(base::EncodeJSON(base::Json(c.wantMessage))), std::string::npos)
            << c.name << ": " << *msg;
      }
    }
  }
  auto subs = h.spooler->Submissions();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].content, "from the url");
  EXPECT_EQ(subs[1].content, "from the service");
  // Each job printed the bytes of its own source; one that failed its fetch
  // never reached the spooler.
  for (const auto& c : cases) {
    auto sub = std::find_if(subs.begin(), subs.end(), [&](const auto& s) {
      return s.req.Tag == std::string("qbagent-job:") + c.name;
    });
    if (c.wantBytes.empty()) {
      EXPECT_EQ(sub, subs.end()) << c.name;
    } else if (sub == subs.end()) {
      ADD_FAILURE() << c.name << " was not submitted";
    } else {
      EXPECT_EQ(sub->content, c.wantBytes) << c.name;
    }
  }
  EXPECT_EQ(h.logs.Matching("msg=\"job failed\"").size(), 4u);
  for (const auto& text : {h.logs.Lines(), peer->Messages()}) {
    for (const auto& line : text) {
      EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    }
  }
}

TEST(JobsTest, SpoolerRefusalIsReportedWithItsCause) {
  AgentHarness h;
  h.svc.SetJobContent("j", "x");
  h.spooler->SetSubmitHook(
      [](const base::ContextPtr&, const spooler::SubmitRequest& req) -> base::Result<std::string> {
        return base::Error::New("windows agent cannot print format " + base::Quote(req.Format));
      });
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  peer->Send(dispatchMessage("j", R"({"format":"PDF","inline":true})"));
  auto failed = peer->WaitForMessage(statusOf("j", "failed"));
  ASSERT_TRUE(failed);
  EXPECT_NE(
      failed->find(
          R"({"code":"spool_error","message":"The local spooler rejected the job: windows agent cannot print format \"PDF\""})"),
      std::string::npos)
      << *failed;
}

// A job reported failed at its guard must not print behind its report: a
// submission that returns late has its spooler job deleted.
TEST(JobsTest, StuckSubmissionTimesOutAndALateSpooledJobIsDeleted) {
  AgentTiming timing = fastTiming();
  timing.spoolTimeout = 300ms;
  AgentHarness h(timing);
  h.svc.SetJobContent("stuck", "x");
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  h.spooler->SetSubmitHook([released](const base::ContextPtr&,
                                      const spooler::SubmitRequest&) -> base::Result<std::string> {
    released.wait();
    return std::string("7:Label Printer");
  });
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  peer->Send(dispatchMessage("stuck"));
  auto failed = peer->WaitForMessage(statusOf("stuck", "failed"));
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("The job did not reach the local spooler within 300ms; a driver or "
                         "network call appears to be stuck."),
            std::string::npos)
      << *failed;
  release->set_value();
  EXPECT_NE(h.logs.WaitFor("msg=\"abandoned job execution finally returned\""), "");
  auto late = h.logs.Matching("abandoned job execution finally returned");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_NE(late[0].find("handle=\"7:Label Printer\" error=<nil>"), std::string::npos) << late[0];
  EXPECT_TRUE(h.spooler->WaitFor([&] { return h.staging.Files().empty(); }));
  EXPECT_TRUE(h.spooler->WaitFor([&] { return h.spooler->Cancelled().size() == 1; }));
  EXPECT_EQ(h.spooler->Cancelled(), std::vector<std::string>{"7:Label Printer"});
  // Not tracked: no status query, no further report.
  EXPECT_EQ(h.spooler->StatusCalls("7:Label Printer"), 0);
  for (auto& m : peer->Messages()) EXPECT_FALSE(statusOf("stuck", "sent")(m));
}

TEST(JobsTest, TenConsecutiveStatusFailuresLoseTheJob) {
  AgentHarness h;
  h.svc.SetJobContent("nine", "x");
  h.svc.SetJobContent("ten", "x");
  std::vector<base::Result<spooler::SpoolStatus>> nineThenDone(
      9, base::Error::New("RPC server unavailable"));
  nineThenDone.push_back(spooler::SpoolStatus::kDone);
  h.spooler->ScriptStatus("1:Label Printer", nineThenDone);
  std::vector<base::Result<spooler::SpoolStatus>> ten(10,
                                                      base::Error::New("RPC server unavailable"));
  ten.push_back(spooler::SpoolStatus::kDone);
  h.spooler->ScriptStatus("2:Label Printer", ten);
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  peer->Send(dispatchMessage("nine"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("nine", "succeeded")));
  peer->Send(dispatchMessage("ten"));
  auto lost = peer->WaitForMessage(statusOf("ten", "failed"));
  ASSERT_TRUE(lost);
  EXPECT_NE(lost->find("Lost track of the job in the local spooler: RPC server unavailable"),
            std::string::npos);
}

// A job that the spooler canceled or aborted never printed: it must not be
// reported as a success.
TEST(JobsTest, JobEndedWithoutPrintingFailsNamingTheState) {
  AgentHarness h;
  h.svc.SetJobContent("canceled", "x");
  h.svc.SetJobContent("aborted", "x");
  h.spooler->ScriptStatus("1:Label Printer",
                          {spooler::SpoolStatus::kPrinting, spooler::SpoolStatus::kCanceled});
  h.spooler->ScriptStatus("2:Label Printer",
                          {spooler::SpoolStatus::kPending, spooler::SpoolStatus::kAborted});
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  for (std::string state : {"canceled", "aborted"}) {
    peer->Send(dispatchMessage(state));
    auto failed = peer->WaitForMessage(statusOf(state, "failed"));
    ASSERT_TRUE(failed) << state;
    EXPECT_NE(
        failed->find(R"({"code":"spool_error","message":"The local spooler reports the job )" +
                     state + R"( before it printed."})"),
        std::string::npos)
        << *failed;
    EXPECT_NE(failed->find(R"("completion_confidence":null)"), std::string::npos) << *failed;
  }
  for (const auto& m : peer->Messages()) {
    EXPECT_FALSE(statusOf("canceled", "succeeded")(m) || statusOf("aborted", "succeeded")(m)) << m;
  }
}

TEST(JobsTest, CancelWhileTrackingDeletesTheSpoolerJobAndReportsNothingMore) {
  AgentHarness h;
  h.svc.SetJobContent("c", "x");
  h.spooler->ScriptStatus("1:Label Printer", {spooler::SpoolStatus::kPending});
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  peer->Send(dispatchMessage("c"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("c", "sent")));
  ASSERT_TRUE(h.WaitStatus([](const Status& s) { return s.ActiveJobs == 1; }));
  peer->Send(R"({"type":"job.cancel","data":{"job_id":"c"}})");
  ASSERT_TRUE(h.spooler->WaitFor([&] { return h.spooler->Cancelled().size() == 1; }));
  EXPECT_EQ(h.spooler->Cancelled()[0], "1:Label Printer");
  EXPECT_TRUE(h.WaitStatus([](const Status& s) { return s.ActiveJobs == 0; }));
  // The spooler would now say done; nothing may be reported any more. A
  // job of the same printer finishing proves a query of that printer ran
  // after the change: "c", still followed, would have been in it.
  h.spooler->ScriptStatus("1:Label Printer", {spooler::SpoolStatus::kDone});
  h.svc.SetJobContent("canary", "x");
  peer->Send(dispatchMessage("canary"));
  ASSERT_TRUE(WaitReported(*peer, {"canary"}, "succeeded"));
  for (auto& m : peer->Messages()) EXPECT_FALSE(statusOf("c", "succeeded")(m)) << m;
}

TEST(JobsTest, CancelDuringDownloadOrSubmissionSendsNoStatus) {
  // One thread for the printer: a job after the cancels runs only once the
  // cancelled jobs' steps have returned.
  AgentTiming timing = fastTiming();
  timing.jobWorkersPerPrinter = 1;
  AgentHarness h(timing);
  h.svc.Handle("GET", "/v1/agent/jobs/slow/content", Reply::Stalled(100, 1));
  h.svc.SetJobContent("submitting", "x");
  auto submitting = std::make_shared<std::atomic<bool>>(false);
  h.spooler->SetSubmitHook(
      [submitting](const base::ContextPtr& ctx,
                   const spooler::SubmitRequest& req) -> base::Result<std::string> {
        if (req.Tag != "qbagent-job:submitting") return std::string("9:Label Printer");
        *submitting = true;
        ctx->Wait();
        return base::Error::Wrap("StartDocPrinter", ctx->Err());
      });
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  peer->Send(dispatchMessage("slow"));
  peer->Send(dispatchMessage("submitting"));
  ASSERT_TRUE(h.svc.WaitForRequest([](const qb::testing::RecordedRequest& r) {
    return r.path.find("/slow/") != std::string::npos;
  }));
  ASSERT_TRUE(h.spooler->WaitFor([&] { return submitting->load(); }));
  peer->Send(R"({"type":"job.cancel","data":{"job_id":"slow"}})");
  peer->Send(R"({"type":"job.cancel","data":{"job_id":"submitting"}})");
  EXPECT_TRUE(h.WaitStatus([](const Status& s) { return s.ActiveJobs == 0; }));
  // Both cancelled jobs come to their printer's one thread before a job
  // dispatched after them: once its report is out, theirs would be too.
  h.svc.SetJobContent("canary", "x");
  peer->Send(dispatchMessage("canary"));
  ASSERT_TRUE(WaitReported(*peer, {"canary"}, "succeeded"));
  for (auto& m : peer->Messages()) {
    EXPECT_TRUE(m.find("job.status") == std::string::npos ||
                m.find(R"("job_id":"canary")") != std::string::npos)
        << m;
  }
  EXPECT_TRUE(h.logs.Matching("job failed").empty());
  EXPECT_EQ(h.spooler->Submissions().size(), 1u);
  h.svc.ReleaseStalls();
}

TEST(JobsTest, FinalReportMadeWhileDisconnectedComesFirstOnTheNextSession) {
  AgentTiming timing = fastTiming();
  timing.firstReconnectDelay = 400ms;
  AgentHarness h(timing);
  h.svc.SetJobContent("offline", "x");
  h.spooler->ScriptStatus("1:Label Printer", {spooler::SpoolStatus::kPending});
  h.Start();
  auto first = h.Connected();
  ASSERT_TRUE(first);
  first->Send(dispatchMessage("offline"));
  ASSERT_TRUE(first->WaitForMessage(statusOf("offline", "sent")));
  h.svc.RefuseUpgrades(503);
  first->Drop();
  ASSERT_TRUE(h.WaitStatus([](const Status& s) { return !s.Connected; }));
  h.spooler->ScriptStatus("1:Label Printer",
                          {spooler::SpoolStatus::kPrinting, spooler::SpoolStatus::kDone});
  ASSERT_TRUE(h.WaitStatus(
      [](const Status& s) { return s.LastJob != std::chrono::system_clock::time_point{}; }));
  h.svc.AcceptUpgrades();
  auto second = h.Connected();
  ASSERT_TRUE(second);
  auto firstMessage = second->WaitForMessage();
  ASSERT_TRUE(firstMessage);
  EXPECT_TRUE(statusOf("offline", "succeeded")(*firstMessage)) << *firstMessage;
  // "printing" was made while disconnected and is never sent.
  for (auto& m : second->Messages()) EXPECT_FALSE(statusOf("offline", "printing")(m));

  // Once written, it is not sent again on a later session.
  second->Close(1001, "bye");
  auto third = h.Connected();
  ASSERT_TRUE(third);
  // What a session has pending goes out first: once a job dispatched on it
  // has reported, anything left over would have come before.
  h.svc.SetJobContent("canary", "x");
  third->Send(dispatchMessage("canary"));
  ASSERT_TRUE(WaitReported(*third, {"canary"}, "succeeded"));
  for (auto& m : third->Messages()) {
    EXPECT_TRUE(m.find("job.status") == std::string::npos ||
                m.find(R"("job_id":"canary")") != std::string::npos)
        << m;
  }
}

}  // namespace
}  // namespace qb::agent

namespace qb::agent {
namespace {

// A connection whose writes can be held, to fill the agent's send queue.
class HeldConn : public transport::WsConn {
 public:
  explicit HeldConn(bool holdWrites) : hold_(holdWrites) {}
  base::Result<std::string> Read(const base::ContextPtr& ctx) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++reads_;
      cv_.notify_all();
    }
    auto next = incoming_.Receive(ctx);
    if (!next) return base::Error::New("connection closed");
    return std::move(*next);
  }
  base::Error Write(const base::ContextPtr& ctx, std::string_view text,
                    std::chrono::milliseconds) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++attempts_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || closed_ || ctx->Done(); });
    if (closed_ || ctx->Done()) return base::Error::New("write aborted");
    written_.emplace_back(text);
    cv_.notify_all();
    return base::Error();
  }
  void Close(int, const std::string&) override { Abort(); }
  void Abort() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    incoming_.Close();
    cv_.notify_all();
  }
  void Push(std::string text) { incoming_.TrySend(std::move(text)); }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // Whether the agent has called Read `n` times (the last may still wait).
  bool WaitReads(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return reads_ >= n; });
  }
  // Whether the agent has begun `n` writes (the last may still be held).
  bool WaitAttempts(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return attempts_ >= n; });
  }
  bool WaitWritten(const std::function<bool(const std::string&)>& match) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& w : written_) {
        if (match(w)) return true;
      }
      return false;
    });
  }
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(mu_);
    return written_;
  }

 private:
  bool hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int attempts_ = 0;
  int reads_ = 0;
  std::vector<std::string> written_;
  base::Chan<std::string> incoming_{256};
};

// A view of a shared HeldConn for the agent to own, so that a test keeps
// driving the connection after the agent has dropped it.
struct HeldConnView : transport::WsConn {
  std::shared_ptr<HeldConn> c;
  explicit HeldConnView(std::shared_ptr<HeldConn> x) : c(std::move(x)) {}
  base::Result<std::string> Read(const base::ContextPtr& ctx) override { return c->Read(ctx); }
  base::Error Write(const base::ContextPtr& ctx, std::string_view t,
                    std::chrono::milliseconds d) override {
    return c->Write(ctx, t, d);
  }
  void Close(int code, const std::string& r) override { c->Close(code, r); }
  void Abort() override { c->Abort(); }
};

TEST(JobsTest, FullSendQueueDropsPrintingButKeepsTheFinalReportPending) {
  AgentHarness h;
  h.svc.SetJobContent("busy", "x");
  h.spooler->ScriptStatus("1:Label Printer", {spooler::SpoolStatus::kPending});
  auto held = std::make_shared<HeldConn>(true);
  auto open = std::make_shared<HeldConn>(false);
  std::mutex dialMu;
  int dials = 0;
  h.agent->SetDialerForTesting([&](const base::ContextPtr&, const std::string&,
                                   const std::vector<std::pair<std::string, std::string>>&,
                                   size_t) -> base::Result<std::unique_ptr<transport::WsConn>> {
    std::lock_guard<std::mutex> lock(dialMu);
    ++dials;
    if (dials == 1) return std::unique_ptr<transport::WsConn>(new HeldConnView(held));
    if (dials == 2) return std::unique_ptr<transport::WsConn>(new HeldConnView(open));
    return base::Error::New("no more connections");
  });
  h.Start();
  held->Push(dispatchMessage("busy"));
  ASSERT_TRUE(held->WaitAttempts(1));  // the writer is stuck on "sent"
  for (int i = 0; i < 40; ++i)
    held->Push(dispatchMessage("busy"));  // 32 more copies fill the queue
  // The agent reads the next message only after handling the last one: a
  // 42nd read means all 41 dispatches were answered and the queue is full.
  ASSERT_TRUE(held->WaitReads(42));
  ASSERT_TRUE(h.spooler->WaitFor([&] { return h.spooler->StatusCalls("1:Label Printer") > 0; }));
  h.spooler->ScriptStatus("1:Label Printer",
                          {spooler::SpoolStatus::kPrinting, spooler::SpoolStatus::kDone});
  ASSERT_TRUE(h.WaitStatus(
      [](const Status& s) { return s.LastJob != std::chrono::system_clock::time_point{}; }));
  held->Abort();  // the session ends before anything was written

  ASSERT_TRUE(open->WaitWritten(statusOf("busy", "succeeded")));
  for (auto& w : open->Written()) EXPECT_FALSE(statusOf("busy", "printing")(w)) << w;
  EXPECT_TRUE(held->Written().empty());
}

// Every connection the agent dials is a view of `held`.
void dialOnly(AgentHarness& h, const std::shared_ptr<HeldConn>& held) {
  h.agent->SetDialerForTesting([held](const base::ContextPtr&, const std::string&,
                                      const std::vector<std::pair<std::string, std::string>>&,
                                      size_t) -> base::Result<std::unique_ptr<transport::WsConn>> {
    return std::unique_ptr<transport::WsConn>(new HeldConnView(held));
  });
}

// Jobs <prefix>0 .. <prefix><jobs - 1> each have `status` written exactly once.
void expectEachWrittenOnce(HeldConn& held, const std::string& prefix, int jobs,
                           const std::string& status) {
  std::map<std::string, int> written;
  for (auto& w : held.Written()) {
    for (int i = 0; i < jobs; ++i) {
      if (statusOf(prefix + std::to_string(i), status)(w)) ++written[prefix + std::to_string(i)];
    }
  }
  EXPECT_EQ(written.size(), static_cast<size_t>(jobs));
  for (auto& [id, n] : written) EXPECT_EQ(n, 1) << id;
}

// A busy session must not strand a final report until the next reconnect:
// once the writer makes room, the dropped report goes out on the same session.
TEST(JobsTest, FinalReportDroppedOnAFullQueueIsSentOnceThereIsRoom) {
  AgentHarness h;
  for (int i = 0; i < 40; ++i) h.svc.SetJobContent("j" + std::to_string(i), "x");
  auto held = std::make_shared<HeldConn>(true);
  dialOnly(h, held);
  h.Start();
  for (int i = 0; i < 40; ++i) held->Push(dispatchMessage("j" + std::to_string(i)));
  // 40 "sent" and 40 "succeeded" reports meet a queue of 32 behind a stuck writer.
  ASSERT_TRUE(h.spooler->WaitFor([&] { return h.spooler->Submissions().size() == 40; }));
  // Every job is final, so every final report has met the full queue.
  ASSERT_TRUE(h.WaitCurrentStatus([](const Status& s) { return s.ActiveJobs == 0; }));
  held->Release();
  for (int i = 0; i < 40; ++i) {
    EXPECT_TRUE(held->WaitWritten(statusOf("j" + std::to_string(i), "succeeded"))) << i;
  }
  expectEachWrittenOnce(*held, "j", 40, "succeeded");
}

// Progress belongs to the session it was made for: a "sent" dropped on one
// session's full queue is not sent on the next; the outcome still is.
TEST(JobsTest, ProgressDroppedOnASessionIsNotSentOnTheNext) {
  AgentHarness h;
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) h.svc.SetJobContent("p" + std::to_string(i), "x");
  h.spooler->SetDefaultStatus(spooler::SpoolStatus::kPending);
  auto held = std::make_shared<HeldConn>(true);
  auto open = std::make_shared<HeldConn>(false);
  std::atomic<int> dials{0};
  h.agent->SetDialerForTesting([&](const base::ContextPtr&, const std::string&,
                                   const std::vector<std::pair<std::string, std::string>>&,
                                   size_t) -> base::Result<std::unique_ptr<transport::WsConn>> {
    return std::unique_ptr<transport::WsConn>(new HeldConnView(dials++ == 0 ? held : open));
  });
  h.Start();
  for (int i = 0; i < kJobs; ++i) held->Push(dispatchMessage("p" + std::to_string(i)));
  ASSERT_TRUE(h.spooler->WaitFor([&] {
    for (int i = 1; i <= kJobs; ++i) {
      if (h.spooler->StatusCalls(std::to_string(i) + ":Label Printer") == 0) return false;
    }
    return true;
  }));
  held->Abort();  // the session ends with "sent" reports it never wrote
  ASSERT_TRUE(open->WaitReads(1));
  // A message written on the new session: the writer has offered whatever
  // it had pending by then.
  h.svc.SetJobContent("probe", "x");
  open->Push(dispatchMessage("probe"));
  h.spooler->SetDefaultStatus(spooler::SpoolStatus::kDone);
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_TRUE(open->WaitWritten(statusOf("p" + std::to_string(i), "succeeded"))) << i;
  }
  ASSERT_TRUE(open->WaitWritten(statusOf("probe", "succeeded")));
  for (auto& w : open->Written()) {
    EXPECT_TRUE(w.find(R"("status":"sent")") == std::string::npos || statusOf("probe", "sent")(w))
        << w;
  }
}

// A burst of jobs that stay queued (a stopped printer) must not leave some of
// them without a sign of life: a "sent" dropped on the full queue goes out
// once the writer makes room.
TEST(JobsTest, ProgressDroppedOnAFullQueueIsSentOnceThereIsRoom) {
  AgentHarness h;
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) h.svc.SetJobContent("h" + std::to_string(i), "x");
  h.spooler->SetDefaultStatus(spooler::SpoolStatus::kPending);
  auto held = std::make_shared<HeldConn>(true);
  dialOnly(h, held);
  h.Start();
  for (int i = 0; i < kJobs; ++i) held->Push(dispatchMessage("h" + std::to_string(i)));
  ASSERT_TRUE(h.spooler->WaitFor([&] { return h.spooler->Submissions().size() == kJobs; }));
  // Each job is tracked, so each has reported "sent" and met the full queue.
  ASSERT_TRUE(h.spooler->WaitFor([&] {
    for (int i = 1; i <= kJobs; ++i) {
      if (h.spooler->StatusCalls(std::to_string(i) + ":Label Printer") == 0) return false;
    }
    return true;
  }));
  held->Release();
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_TRUE(held->WaitWritten(statusOf("h" + std::to_string(i), "sent"))) << i;
  }
  expectEachWrittenOnce(*held, "h", kJobs, "sent");
}

// A burst costs each printer its share of threads, not a thread per job,
// and each printer's held jobs are asked about in one query per interval.
TEST(JobsTest, BurstRunsWithinEachPrintersShareAndIsTrackedByOneQueryAPrinter) {
  AgentTiming timing = fastTiming();
  timing.jobWorkersPerPrinter = 2;
  AgentHarness h(timing);
  h.spooler->SetPrinterNames({"Label Printer", "Receipts"});
  constexpr int kJobs = 30;
  h.spooler->SetDefaultStatus(spooler::SpoolStatus::kPending);
  h.spooler->SetSubmitHook(
      [n = std::make_shared<std::atomic<int>>(0)](
          const base::ContextPtr&, const spooler::SubmitRequest& req) -> base::Result<std::string> {
        // Long enough for the jobs to pile up behind the threads.
        std::this_thread::sleep_for(5ms);
        return std::to_string(++*n) + ":" + req.PrinterSystemName;
      });
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  for (int i = 0; i < kJobs; ++i) {
    std::string id = "b" + std::to_string(i);
    h.svc.SetJobContent(id, "x");
    peer->Send(dispatchMessage(id, "", i % 3 == 0 ? "Receipts" : "Label Printer"));
  }
  ASSERT_TRUE(WaitReported(*peer, JobIDs("b", kJobs), "sent"));
  EXPECT_LE(h.spooler->MaxSubmitting("Label Printer"), 2);
  EXPECT_LE(h.spooler->MaxSubmitting("Receipts"), 2);

  // Held jobs: never more than one query per job and round, and a round per
  // printer no more often than the poll interval (over ten rounds of both).
  int queriesBefore = h.spooler->Sweeps();
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.spooler->WaitFor([&] { return h.spooler->Sweeps() - queriesBefore >= 20; }));
  int queries = h.spooler->Sweeps() - queriesBefore;
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LE(queries, 2 * (elapsed / timing.spoolPollInterval + 1));
  int rounds = h.spooler->Sweeps();
  for (const auto& sub : h.spooler->Submissions()) {
    EXPECT_LE(h.spooler->StatusCalls(sub.handle), rounds) << sub.handle;
  }

  h.spooler->SetDefaultStatus(spooler::SpoolStatus::kDone);
  EXPECT_TRUE(WaitReported(*peer, JobIDs("b", kJobs), "succeeded"));
  ASSERT_EQ(h.spooler->Submissions().size(), size_t(kJobs));
}

// Downloads that wait on the network hold no worker: with every worker's
// worth of jobs stuck downloading, a job whose document arrives is still
// submitted, and the stuck ones go on once their documents come.
TEST(JobsTest, StalledDownloadsLeaveTheWorkersFree) {
  ASSERT_TRUE(transport::NewHttpClient(kHTTPTimeout)->Multiplexes());
  AgentTiming timing = fastTiming();
  timing.jobWorkersPerPrinter = 2;
  AgentHarness h(timing);
  constexpr int kStalled = 4;
  for (int i = 0; i < kStalled; ++i) {
    h.svc.Handle("GET", "/v1/agent/jobs/s" + std::to_string(i) + "/content",
                 Reply::Stalled(100, 1));
  }
  h.svc.SetJobContent("quick", "x");
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  for (int i = 0; i < kStalled; ++i) peer->Send(dispatchMessage("s" + std::to_string(i)));
  ASSERT_TRUE(h.svc.WaitForRequest(
      [](const qb::testing::RecordedRequest& r) { return r.path == "/v1/agent/jobs/s3/content"; }));
  peer->Send(dispatchMessage("quick"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("quick", "succeeded")));
  EXPECT_EQ(h.spooler->Submissions().size(), 1u);

  h.svc.ReleaseStalls();
  EXPECT_TRUE(WaitReported(*peer, JobIDs("s", kStalled), "succeeded"));
  for (const auto& sub : h.spooler->Submissions()) {
    if (sub.content != "x") {
      EXPECT_EQ(sub.content, qb::testing::PatternBytes(100));
    }
  }
}

}  // namespace
}  // namespace qb::agent
