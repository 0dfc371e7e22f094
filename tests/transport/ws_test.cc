// The platform WebSocket client against the local test service over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "support/test_service.h"
#include "transport/ws.h"

namespace qb::transport {
namespace {

using qb::testing::RecordedRequest;
using qb::testing::Reply;
using qb::testing::TestService;
using qb::testing::WsPeer;

// Exercises the client end of a WebSocket, from dialing to teardown, and checks what each side
// sees. The fixture's connect() dials the test service and keeps the client end in conn and the
// server end in peer; a test then acts on one end and asserts on the other. Reads that must be
// pending while something else happens run on a second thread through startRead. Failures are told
// apart by what the error carries: WsCloseDetail for a close status, HttpStatusDetail for a
// refused upgrade, ErrCanceled for a cancelled context.
constexpr size_t kReadLimit = 32768;
constexpr auto kGenerous = std::chrono::seconds(30);
constexpr auto kWriteLimit = std::chrono::seconds(10);

class WsTest : public ::testing::Test {
 protected:
  // Dials the service and returns both ends.
  void connect(std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The ASSERT_ macros return without a value, so this helper has to be void and hands both ends
    // over through members.
    auto c = DialWebSocket(base::Context::Background(), service.WsURL(), headers, kReadLimit);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    // In tests that connect in a loop this assignment destroys the previous round's WsConn, so no
    // thread may still be using it.
    conn = std::move(*c);
    peer = service.WaitForConnection();
    ASSERT_NE(peer, nullptr);
  }

  std::future<base::Result<std::string>> startRead(base::ContextPtr ctx) {
    // std::launch::async forces a real thread; a deferred task would never run under wait_for. The
    // lambda looks conn up through this when it runs, so conn must stay in place until the future
    // is done.
    return std::async(std::launch::async, [this, ctx] { return conn->Read(ctx); });
  }

  // Members are destroyed in reverse order, so both connection ends are released before the
  // service goes away.
  TestService service;
  std::unique_ptr<WsConn> conn;
  std::shared_ptr<WsPeer> peer;
};

TEST_F(WsTest, HandshakeCarriesTheGivenHeadersAndNoExtensions) {
  connect({{"Authorization", "Bearer device-token"}, {"X-Quillbridge-Agent-Version", "v0.1.10"}});
  const RecordedRequest& h = peer->Handshake();
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "/v1/agent/ws");
  EXPECT_EQ(h.Header("Authorization"), "Bearer device-token");
  EXPECT_EQ(h.Header("X-Quillbridge-Agent-Version"), "v0.1.10");
  EXPECT_FALSE(h.HasHeader("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(h.HasHeader("Sec-WebSocket-Extensions"));
  // The caller's headers keep their order.
  std::vector<std::string> order;
  // The recorded list also holds the handshake's own headers, such as Upgrade, so the two given
  // ones are picked out before their order is compared.
  for (const auto& [k, v] : h.headers) {
    if (k == "Authorization" || k == "X-Quillbridge-Agent-Version") order.push_back(k);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"Authorization", "X-Quillbridge-Agent-Version"}));
}

TEST_F(WsTest, MessagesTravelBothWays) {
  connect();
  // Write returns an error value that tests true on failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(
      conn->Write(base::Context::Background(), "{\"type\":\"ping\",\"data\":1}\n", kWriteLimit));
  EXPECT_EQ(peer->WaitForMessage(), "{\"type\":\"ping\",\"data\":1}\n");
  peer->Send("{\"type\":\"welcome\"}");
  // The explicit length matters: the payload starts with a zero byte, and building the string from
  // the bare literal would stop there and give an empty one.
  peer->SendBinary(std::string("\x00\x01\xff", 3));
  auto text = conn->Read(base::Context::Background());
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "{\"type\":\"welcome\"}");
  auto binary = conn->Read(base::Context::Background());
  ASSERT_TRUE(binary.ok()) << binary.error().Message();
  EXPECT_EQ(*binary, std::string("\x00\x01\xff", 3));
}

TEST_F(WsTest, RefusedUpgradeGivesTheHttpStatus) {
  for (int status : {401, 403, 500}) {
    SCOPED_TRACE(status);
    service.RefuseUpgrades(status, R"({"error":{"code":"x"}})");
    auto c = DialWebSocket(base::Context::Background(), service.WsURL(), {}, kReadLimit);
    ASSERT_FALSE(c.ok());
    auto* detail = c.error().As<HttpStatusDetail>();
    ASSERT_NE(detail, nullptr) << c.error().Message();
    EXPECT_EQ(detail->status, status);
  }
  // Three dials, three handshakes: a refused upgrade is recorded too, and a dial that retried by
  // itself would push the count higher.
  EXPECT_EQ(service.Handshakes().size(), 3u);
}

// Whatever the peer does after its close frame (waits politely, or drops the
// connection with FIN or RST at once), the status it sent arrives.
TEST_F(WsTest, PeerCloseStatusArrivesWithTheRead) {
  enum Ending { kPolite, kThenFin, kThenRst };
  struct Case {
    int code;
    std::string reason;
    Ending ending;
  } cases[] = {{1001, "going away", kPolite},  {4000, "replaced", kPolite},
               {4001, "revoked", kPolite},     {1000, "", kPolite},
               {4000, "replaced", kThenFin},   {4000, "replaced", kThenRst},
               {1001, "going away", kThenFin}, {1001, "going away", kThenRst},
               {4001, "revoked", kThenRst}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " ending " + std::to_string(c.ending));
    connect();
    auto read = startRead(base::Context::Background());
    if (c.ending == kPolite) {
      peer->Close(c.code, c.reason);
    } else {
      // The close frame goes out as raw bytes so that the drop or reset can follow at once,
      // without waiting for the client's answering close frame.
      peer->SendRaw(qb::testing::ServerCloseFrame(c.code, c.reason));
      if (c.ending == kThenRst) {
        peer->Reset();
      } else {
        peer->Drop();
      }
    }
    ASSERT_EQ(read.wait_for(kGenerous), std::future_status::ready);
    auto r = read.get();
    ASSERT_FALSE(r.ok());
    // The status must win over the connection error: with 4000 and a reset, the read reports 4000
    // and "replaced".
    auto* detail = r.error().As<WsCloseDetail>();
    ASSERT_NE(detail, nullptr) << r.error().Message();
    EXPECT_EQ(detail->code, c.code);
    EXPECT_EQ(detail->reason, c.reason);
    conn->Abort();
  }
}

TEST_F(WsTest, ReadLimitAcceptsExactlyTheLimit) {
  connect();
  peer->Send(std::string(kReadLimit, 'a'));
  auto ok = conn->Read(base::Context::Background());
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->size(), kReadLimit);

  // Same connection as before, so the limit counts per message: 32768 bytes passed, and 32769 must
  // fail without the earlier bytes mattering.
  peer->Send(std::string(kReadLimit + 1, 'b'));
  auto over = conn->Read(base::Context::Background());
  ASSERT_FALSE(over.ok());
  // The peer sent no close frame here; the detail carries the status with which the client itself
  // ends the connection.
  auto* detail = over.error().As<WsCloseDetail>();
  ASSERT_NE(detail, nullptr) << over.error().Message();
  EXPECT_EQ(detail->code, 1009);
  // The connection is closed with 1009.
  auto closing = peer->WaitForClose();
  ASSERT_TRUE(closing);
  EXPECT_TRUE(closing->frame);
  EXPECT_EQ(closing->code, 1009);
}

TEST_F(WsTest, FragmentedMessageOverTheLimitFails) {
  connect();
  // Far over the limit: the client must not assemble it whole to find out.
  peer->Send(std::string(8 << 20, 'c'));
  auto over = conn->Read(base::Context::Background());
  ASSERT_FALSE(over.ok());
  ASSERT_NE(over.error().As<WsCloseDetail>(), nullptr) << over.error().Message();
  EXPECT_EQ(over.error().As<WsCloseDetail>()->code, 1009);
}

TEST_F(WsTest, PendingReadEndsPromptly) {
  struct Case {
    const char* name;
    std::function<void(WsConn&, base::Context&)> end;
    bool wantCanceled;
  } cases[] = {
      {"abort", [](WsConn& c, base::Context&) { c.Abort(); }, false},
      {"close", [](WsConn& c, base::Context&) { c.Close(1000, "bye"); }, false},
      {"context", [](WsConn&, base::Context& ctx) { ctx.Cancel(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect();
    // A fresh context for each case, since a cancelled one would end the next case's read before
    // its own ending is tried.
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto read = startRead(ctx);
    // Let the read start; the outcome must not depend on this.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.end(*conn, *ctx);
    ASSERT_EQ(read.wait_for(kGenerous), std::future_status::ready);
    auto r = read.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Is(base::ErrCanceled), c.wantCanceled) << r.error().Message();
    // A later read fails at once too.
    EXPECT_FALSE(conn->Read(base::Context::Background()).ok());
    // Cancelling the context of one read takes the whole connection down, not just that read, so
    // the peer sees an end in all three cases.
    ASSERT_TRUE(peer->WaitForClose());
  }
}

TEST_F(WsTest, CloseSendsItsStatusAndAbortSendsNone) {
  struct Case {
    int code;
    std::string reason;
    bool wantFrame;
  } cases[] = {
      {1007, "failed to unmarshal JSON", true},
      {1000, "", true},
      // 1006 cannot travel in a close frame: the connection is just torn down.
      {1006, "write failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    connect();
    conn->Close(c.code, c.reason);
    // A repeated Close and an Abort right behind it must neither replace nor cut off the first
    // close frame, which is still checked in full below.
    conn->Close(c.code, c.reason);
    conn->Abort();
    auto closing = peer->WaitForClose();
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->frame, c.wantFrame);
    if (c.wantFrame) {
      EXPECT_EQ(closing->code, c.code);
      EXPECT_EQ(closing->reason, c.reason);
    }
    EXPECT_TRUE(conn->Write(base::Context::Background(), "late", kWriteLimit));
  }
  // Abort alone, with no Close before it, needs its own connection to show that it sends no frame.
  connect();
  conn->Abort();
  auto closing = peer->WaitForClose();
  ASSERT_TRUE(closing);
  EXPECT_FALSE(closing->frame);
}

TEST_F(WsTest, DroppedConnectionFailsTheReadWithoutStatus) {
  connect();
  auto read = startRead(base::Context::Background());
  peer->Drop();
  ASSERT_EQ(read.wait_for(kGenerous), std::future_status::ready);
  auto r = read.get();
  ASSERT_FALSE(r.ok());
  // No close frame arrived, so the error must not carry a made-up close status.
  EXPECT_EQ(r.error().As<WsCloseDetail>(), nullptr) << r.error().Message();
}

TEST_F(WsTest, WriteFailsWhenNotWrittenInTime) {
  connect();
  peer->PauseReading();
  // Each message is 4 MiB, so 64 rounds offer up to 256 MiB to a peer that reads nothing; the loop
  // stops at the first failed write.
  std::string big(4 << 20, 'w');
  base::Error err;
  // The network buffers take a few megabytes before writes back up.
  for (int i = 0; i < 64 && !err; ++i) {
    err = conn->Write(base::Context::Background(), big, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(err);
  // Running out of time must stay distinct from a cancel by the caller.
  EXPECT_FALSE(err.Is(base::ErrCanceled)) << err.Message();
  peer->ResumeReading();
}

TEST_F(WsTest, DialFailures) {
  std::string url;
  {
    // This service lives just long enough to give its URL; after the block the address has no
    // service behind it.
    TestService gone;
    url = gone.WsURL();
  }
  EXPECT_FALSE(DialWebSocket(base::Context::Background(), url, {}, kReadLimit).ok());
  // Refused for its scheme before any connection is tried.
  auto http = DialWebSocket(base::Context::Background(), "http://127.0.0.1:1/x", {}, kReadLimit);
  ASSERT_FALSE(http.ok());
  EXPECT_NE(http.error().Message().find("unsupported scheme \"http\""), std::string::npos)
      << http.error().Message();

  // A handshake that is never answered ends with the context.
  service.SetUpgradeHandler([](const RecordedRequest&) {
    Reply r;
    r.noAnswer = true;
    return std::optional<Reply>(r);
  });
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto dial = std::async(std::launch::async,
                         [&] { return DialWebSocket(ctx, service.WsURL(), {}, kReadLimit); });
  // Waiting for the handshake makes the cancel strike a dial in progress rather than one that has
  // not started.
  ASSERT_TRUE(service.WaitForHandshake());
  ctx->Cancel();
  ASSERT_EQ(dial.wait_for(kGenerous), std::future_status::ready);
  auto r = dial.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  // Released only after the dial has ended, so the cancel, not a late answer, is what ended it.
  service.ReleaseStalls();
}

// One reader, one writer and closers from other threads at once, as the
// session uses a connection. Run under ThreadSanitizer.
TEST_F(WsTest, ReaderWriterAndCloseConcurrently) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    connect();
    for (int i = 0; i < 20; ++i)
      peer->Send("{\"type\":\"job.cancel\",\"n\":" + std::to_string(i) + "}");
    std::atomic<int> written{0}, read{0};
    std::thread reader([&] {
      while (conn->Read(base::Context::Background()).ok()) ++read;
    });
    std::thread writer([&] {
      for (int i = 0; i < 1000; ++i) {
        if (conn->Write(base::Context::Background(), "msg " + std::to_string(i), kWriteLimit))
          break;
        // Counted after success only, so a write that fails partway is not included.
        ++written;
      }
    });
    // The pause grows from 0 to 3800 microseconds over the rounds, moving the teardown to
    // different points of the traffic.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 200));
    std::thread closer([&] { conn->Close(4000, "bye"); });
    // Runs against the closer thread, so either call may come first; both reader and writer loops
    // rely on the teardown to end early.
    conn->Abort();
    closer.join();
    reader.join();
    writer.join();
    // Whatever arrived arrived whole and in order.
    ASSERT_TRUE(peer->WaitForClose());
    auto msgs = peer->Messages();
    // The one extra allows for a write that reported failure although its message got through:
    // with 5 counted, the peer may hold 6.
    ASSERT_LE(msgs.size(), static_cast<size_t>(written.load()) + 1);
    for (size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(msgs[i], "msg " + std::to_string(i));
  }
}

}  // namespace
}  // namespace qb::transport
