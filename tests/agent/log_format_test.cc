// The agent's log lines, word for word: the other tests look at what the
// agent did, this one at what it says about it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent_harness.h"

namespace qb::agent {
namespace {

using namespace std::chrono_literals;
using qb::testing::RecordedRequest;
using qb::testing::Reply;

// A line without its time stamp.
std::string withoutTime(const std::string& line) {
  // The search includes the leading space and `at + 1` skips it, so the result begins with
  // `level=` just as the wanted lines do. A line without that text is returned whole.
  auto at = line.find(" level=");
  return at == std::string::npos ? line : line.substr(at + 1);
}

// Each case runs its own agent through `arrange`, `Start` and `act`. The test then waits for each
// wanted line, checks their order in a snapshot of the log, and last looks for the texts that must
// be absent.
TEST(LogFormatTest, Lines) {
  struct Case {
    const char* name;
    std::function<void(AgentHarness&)> arrange;  // before Start
    std::function<void(AgentHarness&)> act;      // after Start
    // Whole lines, in this order; "{service}" stands for the test service's
    // host and port.
    std::vector<std::string> want;
    std::vector<std::string> absent;  // texts no line holds
  };
  const Case cases[] = {
      {"welcome",
       [](AgentHarness& h) {
         h.svc.SetGreeter([](const RecordedRequest&) {
           return std::vector<std::string>{
               R"({"type":"welcome","data":{"device_id":"dev_42","heartbeat_interval_seconds":5}})"};
         });
       },
       [](AgentHarness& h) { ASSERT_TRUE(h.Connected()); },
       {"level=INFO msg=connected device_id=dev_42\n"},
       {}},
      {"failed inventory and dial",
       [](AgentHarness& h) {
         // One run yields both lines, since a failed first inventory does not keep the agent from
         // dialing.
         h.svc.Handle("POST", "/v1/agent/printers", Reply::Text(500, "down"));
         h.svc.RefuseUpgrades(403);
       },
       [](AgentHarness& h) { ASSERT_TRUE(h.svc.WaitForHandshake()); },
       {"level=WARN msg=\"initial sync failed\" error=\"POST /v1/agent/printers: HTTP 500\"\n",
        "level=WARN msg=\"connection lost\" error=\"websocket dial "
        "\\\"ws://{service}/v1/agent/ws\\\": websocket handshake declined: HTTP 403\"\n"},
       {}},
      {"messages",
       nullptr,
       [](AgentHarness& h) {
         auto peer = h.Connected();
         ASSERT_TRUE(peer);
         // The wanted lines follow the order in which these messages are sent on the one
         // connection. This first welcome has no data and must log nothing.
         peer->Send(R"({"type":"welcome"})");
         peer->Send(R"({"type":"pong","data":{"x":1}})");
         peer->Send(R"({"type":"surprise"})");
         peer->Send(R"({"type":"job.cancel"})");
         // The key is spelled `Type` here, yet the message is still taken as a dispatch: the
         // wanted error is about its `copies` field.
         peer->Send(R"({"Type":"job.dispatch","data":{"copies":1.5}})");
         // 1e400 is beyond the range of a double, which ends near 1.8e308, so this fails as an
         // overflow and not as a fraction like 1.5.
         peer->Send(R"({"type":"job.dispatch","data":{"job_id":"j","copies":1e400}})");
         peer->Send(R"({"type":"welcome","data":{"device_id":"after\ud800"}})");
       },
       {"level=WARN msg=\"malformed job.cancel\" error=\"missing data\"\n",
        "level=WARN msg=\"malformed job.dispatch\" error=\"json: cannot unmarshal number 1.5 "
        "into field JobDispatchData.copies of type int64\"\n",
        "level=WARN msg=\"malformed job.dispatch\" error=\"json: number overflow parsing "
        "'1e400'\"\n",
        // A lone surrogate comes out as U+FFFD.
        "level=INFO msg=connected device_id=after\xEF\xBF\xBD\n"},
       // A welcome without data says nothing; debug lines are below the
       // minimum level.
       {"device_id=\"\"", "surprise"}},
      {"a job",
       [](AgentHarness& h) { h.svc.SetJobContent("job-1", "^XA^FDhello^FS^XZ"); },
       [](AgentHarness& h) {
         auto peer = h.Connected();
         ASSERT_TRUE(peer);
         // The content set above is 17 characters long, which is where `bytes=17` in the fetch
         // line comes from.
         peer->Send(dispatchMessage("job-1"));
         ASSERT_TRUE(peer->WaitForMessage(statusOf("job-1", "succeeded")));
       },
       {"level=INFO msg=\"job dispatched\" job_id=job-1 printer=\"Label Printer\"\n",
        "level=INFO msg=\"job: fetching content\" job_id=job-1 printer=\"Label Printer\" "
        "format=raw\n",
        "level=INFO msg=\"job: content fetched\" job_id=job-1 printer=\"Label Printer\" "
        "format=raw bytes=17\n",
        "level=INFO msg=\"job: submitting to spooler\" job_id=job-1 printer=\"Label Printer\" "
        "format=raw\n",
        "level=INFO msg=\"job: spooled\" job_id=job-1 printer=\"Label Printer\" format=raw "
        "handle=\"1:Label Printer\"\n",
        "level=INFO msg=\"job: finished\" job_id=job-1 status=succeeded\n"},
       {}},
      {"a failed job",
       nullptr,
       [](AgentHarness& h) {
         auto peer = h.Connected();
         ASSERT_TRUE(peer);
         peer->Send(dispatchMessage(
             "gone", R"({"format":"raw","url":")" + h.svc.BaseURL() + R"(/docs/missing"})"));
         ASSERT_TRUE(peer->WaitForMessage(statusOf("gone", "failed")));
       },
       {"level=WARN msg=\"job failed\" job_id=gone code=content_unavailable message=\"Could not "
        "fetch the job's document: fetch content from http://{service}/docs/missing: HTTP 404\"\n"},
       {}},
      {"failed inventory pass",
       [](AgentHarness& h) {
         h.UseManualClock();
         // The handler outlives this lambda, so it shares ownership of the counter and does not
         // refer to a local variable.
         auto posts = std::make_shared<std::atomic<int>>(0);
         h.svc.HandleFunc("POST", "/v1/agent/printers", [posts](const RecordedRequest&) {
           // The count is raised before the comparison: the post at startup is number 1 and gets
           // 200, the next pass is number 2 and gets 500, and later ones succeed again. The wanted
           // line is therefore `sync failed`, not `initial sync failed`.
           return ++*posts == 2 ? Reply::Text(500, "down") : Reply::Json(200, "{}");
         });
       },
       [](AgentHarness& h) {
         ASSERT_TRUE(h.Connected());
         // The argument is only an upper limit; the result is the time actually left until the
         // wake, and advancing by just that much reaches it.
         auto due = h.clock->WaitForWake(24h);
         ASSERT_TRUE(due);
         h.clock->Advance(*due);
       },
       {"level=WARN msg=\"sync failed\" error=\"POST /v1/agent/printers: HTTP 500\"\n"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHarness h;
    // Cases that need no preparation pass `nullptr`, which makes an empty function that must not
    // be called.
    if (c.arrange) c.arrange(h);
    h.Start();
    // A failed ASSERT inside `act` leaves only that lambda, so the log checks below still run for
    // the case.
    c.act(h);
    std::vector<std::string> wanted;
    for (std::string want : c.want) {
      auto at = want.find("{service}");
      if (at != std::string::npos) want.replace(at, 9, h.svc.BaseURL().substr(7));
      // Lines may be logged after `act` returns, so each one is waited for before the snapshot
      // below is taken.
      EXPECT_NE(h.logs.WaitFor(want), "") << want;
      wanted.push_back(want);
    }
    std::vector<std::string> lines;
    for (const auto& l : h.logs.Lines()) lines.push_back(withoutTime(l));
    size_t at = 0;
    // `at` never moves back, so a wanted line that was logged only before its predecessor is not
    // found. Other lines in between are skipped.
    for (const auto& want : wanted) {
      while (at < lines.size() && lines[at] != want) ++at;
      EXPECT_LT(at, lines.size()) << "missing or out of order: " << want;
    }
    // This comes after the waits on purpose: in the `messages` case the last wanted line belongs
    // to the last message sent, so the earlier ones have been handled by now.
    for (const auto& text : c.absent) {
      EXPECT_TRUE(h.logs.Matching(text).empty()) << text;
    }
  }
}

}  // namespace
}  // namespace qb::agent
