// The agent's run loop and session against the local test service.
#include <gtest/gtest.h>

#include "agent_harness.h"

namespace qb::agent {
namespace {

using namespace std::chrono_literals;
using qb::testing::RecordedRequest;
using qb::testing::Reply;

// Follows one start from the first inventory post to the second ping period. The manual clock
// stands still between the `Advance` calls, so the ping times can be checked to the millisecond.
TEST(SessionTest, PostsInventoryThenConnectsAndPingsOnePeriodLater) {
  AgentTiming timing = fastTiming();
  timing.pingPeriod = 15s;
  AgentHarness h(timing);
  auto clock = h.UseManualClock();
  base::Json caps = base::Json::parse(
      R"({"papers":{"A4":[2100,2970]},"duplex":true,"color":false,"copies_max":999})");
  // The second printer has no capabilities, and the body expected below leaves the key out for it
  // instead of sending null.
  h.spooler->SetPrinters({{"Label Printer", "online", caps}, {"Office", "offline", std::nullopt}});
  h.svc.SetGreeter([](const RecordedRequest&) {
    return std::vector<std::string>{
        R"({"type":"welcome","data":{"device_id":"dev_42","heartbeat_interval_seconds":5}})"};
  });
  h.Start();

  auto printers = h.svc.WaitForRequest();
  ASSERT_TRUE(printers);
  EXPECT_EQ(printers->target, "/v1/agent/printers");
  // The capability keys come out in alphabetical order, not in the order of the text parsed above,
  // so the body can be compared as one string.
  EXPECT_EQ(printers->body,
            R"({"printers":[{"system_name":"Label Printer","state":"online","capabilities":)"
            R"({"color":false,"copies_max":999,"duplex":true,"papers":{"A4":[2100,2970]}}},)"
            R"({"system_name":"Office","state":"offline"}]})");
  auto scales = h.svc.WaitForRequest();
  ASSERT_TRUE(scales);
  EXPECT_EQ(scales->target, "/v1/agent/scales");

  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->Handshake().target, "/v1/agent/ws");
  EXPECT_EQ(peer->Handshake().Header("Authorization"), "Bearer tok");
  EXPECT_EQ(peer->Handshake().Header("X-Quillbridge-Agent-Version"), "v-test");

  // The ping is due one period after the session started, not before; it
  // carries the wall time in milliseconds.
  EXPECT_EQ(clock->WaitForWake(15s), std::optional<std::chrono::nanoseconds>(15s));
  // Stops at 14.999 s: the clock must then report 1 ms left, and no message may have reached the
  // service.
  clock->Advance(15s - 1ms);
  EXPECT_EQ(clock->WaitForWake(15s), std::optional<std::chrono::nanoseconds>(1ms));
  EXPECT_TRUE(peer->Messages().empty());
  clock->Advance(1ms);
  auto ping = peer->WaitForMessage();
  ASSERT_TRUE(ping);
  // The clock has not moved since the ping fell due, so its present time is the very value the
  // ping must carry.
  auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now().time_since_epoch())
          .count();
  EXPECT_EQ(*ping, R"({"type":"ping","data":)" + std::to_string(millis) + "}\n");
  // The next one a period after that.
  EXPECT_EQ(clock->WaitForWake(15s), std::optional<std::chrono::nanoseconds>(15s));
  // The count of 2 includes the printer that is offline.
  EXPECT_TRUE(h.WaitStatus([](const Status& s) { return s.Connected && s.Printers == 2; }));
}

// Code 1001 ends the first session in three ways, and each time the agent must come back by itself
// and log no warning.
TEST(SessionTest, GoingAwayReconnectsWithoutComplaint) {
  // Politely, and from a peer that drops the connection after its close frame.
  for (std::string ending : {"close", "then FIN", "then RST"}) {
    SCOPED_TRACE(ending);
    AgentHarness h;
    h.Start();
    auto first = h.Connected();
    ASSERT_TRUE(first);
    if (ending == "close") {
      first->Close(1001, "restarting");
    } else {
      // The close frame is written raw so that the connection can be cut directly behind it,
      // without a closing handshake. The agent has to go by the code in the frame and not by the
      // broken connection that follows.
      first->SendRaw(qb::testing::ServerCloseFrame(1001, "restarting"));
      if (ending == "then FIN") {
        first->Drop();
      } else {
        first->Reset();
      }
    }
    auto second = h.Connected();
    ASSERT_TRUE(second);
    EXPECT_TRUE(h.WaitStatus([](const Status& s) { return !s.Connected; }));
    // Without complaint: no warning.
    EXPECT_TRUE(h.logs.Matching("level=WARN").empty());
  }
}

// These endings are final: `Run` must return the matching error instead of dialing again. The same
// codes are tried with a connection cut right after the frame, where the verdict must not be
// mistaken for a lost connection.
TEST(SessionTest, VerdictsEndRun) {
  struct Case {
    const char* name;
    std::function<void(AgentHarness&)> script;
    const base::Error* want;
  } cases[] = {
      {"close 4000",
       [](AgentHarness& h) {
         auto p = h.Connected();
         // Without a peer the script does nothing, and the missing result is then reported by the
         // assertion in the loop below.
         if (p) p->Close(4000, "replaced");
       },
       &ErrReplaced},
      {"close 4001",
       [](AgentHarness& h) {
         auto p = h.Connected();
         if (p) p->Close(4001, "revoked");
       },
       &ErrDeviceRevoked},
      // Peers that drop the connection right after their close frame.
      {"close 4000 then FIN",
       [](AgentHarness& h) {
         auto p = h.Connected();
         if (!p) return;
         p->SendRaw(qb::testing::ServerCloseFrame(4000, "replaced"));
         p->Drop();
       },
       &ErrReplaced},
      {"close 4001 then RST",
       [](AgentHarness& h) {
         auto p = h.Connected();
         if (!p) return;
         p->SendRaw(qb::testing::ServerCloseFrame(4001, "revoked"));
         p->Reset();
       },
       &ErrDeviceRevoked},
      {"upgrade 401", [](AgentHarness& h) { h.svc.RefuseUpgrades(401); }, &ErrDeviceRevoked},
  };
  for (auto& c : cases) {
    AgentHarness h;
    // The refusal must be in place before the agent's first dial, or that dial would be accepted.
    // The other scripts need a live connection and so run after `Start`.
    if (std::string(c.name) == "upgrade 401") c.script(h);
    h.Start();
    if (std::string(c.name) != "upgrade 401") c.script(h);
    auto result = h.WaitResult();
    ASSERT_TRUE(result) << c.name;
    // `Is` compares the kind of error, so the message may carry further detail.
    EXPECT_TRUE(result->Is(*c.want)) << c.name << ": " << result->Message();
  }
}

TEST(SessionTest, RevokedTokenAtFirstInventoryStopsBeforeDialing) {
  AgentHarness h;
  h.svc.Handle("POST", "/v1/agent/printers",
               Reply::Json(401, R"({"error":{"code":"invalid_device_token","message":"gone"}})"));
  h.Start();
  auto result = h.WaitResult();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Is(ErrDeviceRevoked));
  // `Run` has already returned, so no dial can still follow and an empty list is conclusive.
  EXPECT_TRUE(h.svc.Handshakes().empty());
}

TEST(SessionTest, OtherFailuresAreRetried) {
  AgentHarness h;
  h.svc.Handle("POST", "/v1/agent/printers", Reply::Text(500, "down"));
  h.svc.RefuseUpgrades(403);
  h.Start();
  // A failed first inventory does not keep the agent from dialing, nor a
  // refused dial from dialing again.
  ASSERT_TRUE(h.svc.WaitForHandshake());
  // The first dial was refused, so a second handshake can only be a retry.
  ASSERT_TRUE(h.svc.WaitForHandshake());
  auto requests = h.svc.Requests();
  ASSERT_FALSE(requests.empty());
  // The inventory was posted before the dialing although it failed.
  EXPECT_EQ(requests[0].target, "/v1/agent/printers");
  // The agent is still running its retries; one of them now gets through without a restart.
  h.svc.AcceptUpgrades();
  EXPECT_TRUE(h.Connected());
}

// Quickly failing dials wait longer each time, up to the cap; a session that
// lasted starts the series again.
TEST(SessionTest, ReconnectWaitsGrowAndALongSessionResetsThem) {
  AgentTiming timing = fastTiming();
  timing.firstReconnectDelay = 1s;
  timing.maxReconnectDelay = 30s;
  timing.longSession = 60s;
  AgentHarness h(timing);
  auto clock = h.UseManualClock();
  h.agent->SetRandomForTesting([](int64_t) { return 0; });  // the shortest wait of each range
  h.svc.RefuseUpgrades(503);
  h.Start();
  size_t dials = 0;
  // Each wait is drawn from the upper half of a base that doubles up to the cap, and the random
  // source fixed at 0 picks the low end. Bases of 1, 2, 4, 8 and 16 s give 0.5, 1, 2, 4 and 8 s;
  // the next would be 32 s, is capped at 30 s and gives 15 s from then on.
  for (std::chrono::nanoseconds want : {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 15000ms, 15000ms}) {
    SCOPED_TRACE(
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(want).count()) +
        " ms");
    ASSERT_EQ(clock->WaitForWake(1min), std::optional<std::chrono::nanoseconds>(want));
    // Counted while the agent is waiting, so that exactly one more handshake is expected once the
    // wait ends.
    dials = h.svc.Handshakes().size();
    // Not a moment early.
    clock->Advance(want - 1ms);
    ASSERT_EQ(clock->WaitForWake(1min), std::optional<std::chrono::nanoseconds>(1ms));
    EXPECT_EQ(h.svc.Handshakes().size(), dials);
    clock->Advance(1ms);
    // The clock is manual but the dial is real network traffic, so the handshake shows up a little
    // after the advance.
    ASSERT_TRUE(eventually([&] { return h.svc.Handshakes().size() == dials + 1; }));
  }
  ASSERT_EQ(clock->WaitForWake(1min), std::optional<std::chrono::nanoseconds>(15s));
  // Must come before the clock moves, since the dial at the end of this wait is the one that has
  // to succeed.
  h.svc.AcceptUpgrades();
  clock->Advance(15s);
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  // The session's length is measured on the manual clock. 61 s is just over `longSession`; exactly
  // 60 s would not count as long.
  clock->Advance(61s);
  peer->Drop();
  // Back to half of the 1 s first delay, where the series would otherwise have gone on with 15 s.
  EXPECT_EQ(clock->WaitForWake(1min), std::optional<std::chrono::nanoseconds>(500ms));
}

TEST(SessionTest, IncomingMessageLimitIs32768Bytes) {
  AgentHarness h;
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  // A dispatch padded to exactly the limit is read; one byte more ends the
  // session before it is handled.
  auto dispatchOfSize = [](const std::string& id, size_t size) {
    std::string m = dispatchMessage(id);
    // The spaces go in before the last character, where JSON allows them, so only the size changes
    // and not the meaning. `size` must not be below the message's own length, or the unsigned
    // subtraction would wrap round.
    return m.insert(m.size() - 1, std::string(size - m.size(), ' '));
  };
  h.svc.SetJobContent("fits", "x");
  // This job has content as well, so its size is the only reason it may fail to reach the spooler.
  h.svc.SetJobContent("over", "x");
  peer->Send(dispatchOfSize("fits", 32768));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("fits", "succeeded")));
  peer->Send(dispatchOfSize("over", 32769));
  auto closing = peer->WaitForClose();
  ASSERT_TRUE(closing);
  // 1009 is the WebSocket close code for a message that is too big.
  EXPECT_EQ(closing->code, 1009);
  EXPECT_TRUE(h.Connected());
  // Looked at only after the agent has reconnected, when the oversized message can no longer be in
  // progress. Only `fits` may have been submitted.
  auto subs = h.spooler->Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].req.Tag, "qbagent-job:fits");
}

TEST(SessionTest, MalformedEnvelopeClosesWith1007) {
  AgentHarness h;
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  // A type that is not a string spoils the envelope itself and ends the session, unlike bad `data`
  // under a readable type, which costs only that one message.
  peer->Send(R"({"type":5})");
  auto closing = peer->WaitForClose();
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->code, 1007);
  EXPECT_EQ(closing->reason, "failed to unmarshal JSON");
  EXPECT_TRUE(h.Connected());
}

TEST(SessionTest, IgnoredAndMalformedMessages) {
  AgentHarness h;
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  peer->Send(R"({"type":"welcome"})");
  peer->Send(R"({"type":"pong","data":{"x":1}})");
  // Well formed, but it names a job the agent does not have; it must pass without effect.
  peer->Send(R"({"type":"job.cancel","data":{"job_id":"unknown"}})");
  peer->Send(R"({"type":"surprise"})");
  peer->Send(R"({"type":"job.cancel"})");
  peer->Send(R"({"Type":"job.dispatch","data":{"copies":1.5}})");
  peer->Send(R"({"type":"job.dispatch","data":{"job_id":"j","copies":1e400}})");
  peer->Send(R"({"type":"welcome","data":{"device_id":"after\ud800"}})");
  // Messages are handled in order: once a later job is done, so are they.
  h.svc.SetJobContent("canary", "x");
  peer->Send(dispatchMessage("canary"));
  ASSERT_TRUE(WaitReported(*peer, {"canary"}, "succeeded"));
  for (const auto& m : peer->Messages()) {
    // The overflowing dispatch had a readable ID, `j`, yet no status may be reported for it.
    EXPECT_EQ(m.find(R"("job_id":"j")"), std::string::npos) << m;
  }
  auto subs = h.spooler->Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].req.Tag, "qbagent-job:canary");
  // A single connection shows that none of these messages made the agent close the session and
  // dial again.
  EXPECT_EQ(h.svc.Connections().size(), 1u);
}

TEST(SessionTest, CancelDuringReconnectWaitReturnsSuccess) {
  AgentTiming timing = fastTiming();
  // The manual clock is never advanced here, so the wait cannot run out and only the cancel can
  // make `Run` return.
  timing.firstReconnectDelay = std::chrono::hours(1);
  AgentHarness h(timing);
  auto clock = h.UseManualClock();
  h.svc.RefuseUpgrades(500);
  h.Start();
  ASSERT_TRUE(h.svc.WaitForHandshake());
  // Makes sure the cancel arrives during the wait and not while the refused dial is still being
  // handled.
  ASSERT_TRUE(clock->WaitForWake(1h));  // waiting to dial again
  h.ctx->Cancel();
  auto result = h.WaitResult();
  ASSERT_TRUE(result);
  // The result is there but holds an empty error: a cancelled run counts as success.
  EXPECT_FALSE(*result);
}

// Fails each request without touching the network. The agent dials even when its inventory posts
// fail, so the test below still gets to its dialer.
struct OfflineHttp : transport::HttpClient {
  base::Result<transport::HttpResponse> Do(const base::ContextPtr&, const transport::HttpRequest&,
                                           size_t) override {
    return base::Error::New("offline");
  }
};

TEST(SessionTest, SessionURLKeepsBasePathAndMapsScheme) {
  AgentHarness h;
  std::string dialed;
  auto client =
      Client::New("https://example.test/api///", "t", "v", std::make_shared<OfflineHttp>());
  auto agent = Agent::New(client, h.spooler, h.logs.Logger());
  agent->SetTimingForTesting(fastTiming());
  auto ctx = base::Context::WithCancel(base::Context::Background());
  agent->SetDialerForTesting([&](const base::ContextPtr&, const std::string& url,
                                 const std::vector<std::pair<std::string, std::string>>&,
                                 size_t) -> base::Result<std::unique_ptr<transport::WsConn>> {
    dialed = url;
    // Cancelled from inside the dial, so that `Run` ends after this one attempt instead of
    // retrying the error returned next.
    ctx->Cancel();
    return base::Error::New("no network in this test");
  });
  // `Run` is called on the test's own thread, so `dialed` is set by the time it returns.
  EXPECT_FALSE(agent->Run(ctx));
  EXPECT_EQ(dialed, "wss://example.test/api/v1/agent/ws");
  EXPECT_TRUE(agent->Shutdown(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qb::agent
