/*
 * Runs the agent's service client against a local HTTP service and checks both sides of each
 * exchange: the request the service recorded and the result or error the caller gets. A test
 * registers canned replies by method and path, makes the calls, then picks up the recorded
 * requests. Calls that return a bare error count as successful when that error tests false. Some
 * replies stall on purpose, which shows how much of a body the client reads and how it stops
 * waiting.
 */
#include "agent/client.h"

#include <gtest/gtest.h>

#include "support/test_service.h"
#include "transport/http.h"

namespace qb::agent {
namespace {

using base::Context;
using qb::testing::RecordedRequest;
using qb::testing::Reply;
using qb::testing::TestService;

// The suffix is appended to the service's base address, so tests can try it with and without
// trailing slashes. The default empty token gives a client that has not enrolled yet.
std::shared_ptr<Client> clientFor(const TestService& svc, const std::string& suffix,
                                  std::string token = "", std::string version = "v9.9.9") {
  return Client::New(svc.BaseURL() + suffix, std::move(token), std::move(version));
}

// One client makes both calls, because the second shows what the first left behind: the device
// token from the enroll reply must turn up as the Bearer credential without the test passing it
// on. The three slashes in the suffix must not show in the request targets.
TEST(ClientTest, EnrollSendsSortedBodyWithoutTokenThenAuthenticates) {
  TestService svc;
  auto client = clientFor(svc, "///");
  auto enrolled = client->Enroll(Context::Background(), "qbe_abc", "host-1", "windows", "");
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().Message();
  EXPECT_EQ(enrolled->DeviceToken, TestService::kDeviceToken);
  EXPECT_EQ(enrolled->DeviceID, TestService::kDeviceId);

  auto enroll = svc.WaitForRequest();
  ASSERT_TRUE(enroll);
  EXPECT_EQ(enroll->target, "/v1/agent/enroll");
  // The body is compared as text, so key order matters: agent_version, hostname, os, token. The
  // enrollment token travels here and not in a header, and an empty OS version is still sent.
  EXPECT_EQ(
      enroll->body,
      R"({"agent_version":"v9.9.9","hostname":"host-1","os":{"family":"windows","version":""},"token":"qbe_abc"})");
  EXPECT_FALSE(enroll->HasHeader("Authorization"));
  EXPECT_FALSE(enroll->HasHeader("Accept"));
  EXPECT_EQ(enroll->Header("Content-Type"), "application/json");
  EXPECT_EQ(enroll->Header("X-Quillbridge-Agent-Version"), "v9.9.9");

  // An empty printer list must still go out as an array, not as null or a missing key.
  ASSERT_FALSE(client->SyncPrinters(Context::Background(), {}));
  auto printers = svc.WaitForRequest();
  ASSERT_TRUE(printers);
  EXPECT_EQ(printers->target, "/v1/agent/printers");
  EXPECT_EQ(printers->body, R"({"printers":[]})");
  EXPECT_EQ(printers->Header("Authorization"), std::string("Bearer ") + TestService::kDeviceToken);
}

// The empty host name drops its key from the body, while the empty version drops only the header:
// agent_version stays in the body as an empty string.
TEST(ClientTest, EmptyVersionAndHostnameAreLeftOut) {
  TestService svc;
  auto client = clientFor(svc, "", "", "");
  ASSERT_TRUE(client->Enroll(Context::Background(), "t", "", "windows", "").ok());
  auto req = svc.WaitForRequest();
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->HasHeader("X-Quillbridge-Agent-Version"));
  EXPECT_EQ(req->body,
            R"({"agent_version":"","os":{"family":"windows","version":""},"token":"t"})");
}

// The wanted message depends on whether the body yields an error code. With a code it is the
// message followed by the code in brackets, and "request failed" takes the place of a missing
// message. HTML, an empty body, an error without a code and an error that is not an object all
// fall back to method, path and status.
TEST(ClientTest, ErrorBodies) {
  struct Case {
    Reply reply;
    std::string want;
    std::string wantCode;
  } cases[] = {
      {Reply::Json(
           401,
           R"({"error":{"type":"auth","code":"invalid_device_token","message":"Token revoked","request_id":"r1"}})"),
       "Token revoked (invalid_device_token)", "invalid_device_token"},
      {Reply::Json(401, R"({"error":{"code":"invalid_device_token"}})"),
       "request failed (invalid_device_token)", "invalid_device_token"},
      {Reply::Text(500, "<html>oops</html>"), "POST /v1/agent/scales: HTTP 500", ""},
      {Reply::Text(500, ""), "POST /v1/agent/scales: HTTP 500", ""},
      {Reply::Json(500, R"({"error":{"message":"no code"}})"), "POST /v1/agent/scales: HTTP 500",
       ""},
      {Reply::Json(400, R"({"error":"flat"})"), "POST /v1/agent/scales: HTTP 400", ""},
  };
  for (auto& c : cases) {
    TestService svc;
    svc.Handle("POST", "/v1/agent/scales", c.reply);
    auto client = clientFor(svc, "/", "tok");
    base::Error err = client->SyncScales(Context::Background());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // The pointer is null when the error carries no apiError, and the rows that fall back to the
    // plain status text then compare equal to the empty wantCode.
    auto* api = err.As<apiError>();
    EXPECT_EQ(api ? api->Code : "", c.wantCode);
  }
}

TEST(ClientTest, SuccessStatusesAndBodies) {
  TestService svc;
  // The sync must succeed although the status is 304 and the body is not JSON, so neither a strict
  // test for 200 nor decoding the reply would pass.
  svc.Handle("POST", "/v1/agent/scales", Reply::Text(304, "not json at all"));
  auto client = clientFor(svc, "", "tok");
  EXPECT_FALSE(client->SyncScales(Context::Background()));
  auto scales = svc.WaitForRequest();
  ASSERT_TRUE(scales);
  EXPECT_EQ(scales->body, R"({"scales":[]})");

  // An empty success body cannot be decoded; the token stays as it was.
  svc.Handle("POST", "/v1/agent/enroll", Reply::Text(200, ""));
  // A second client is needed because the first already holds a token; this one starts with none,
  // so a token stored by the failed enrollment would show.
  auto enrolling = clientFor(svc, "");
  EXPECT_FALSE(enrolling->Enroll(Context::Background(), "t", "h", "windows", "").ok());
  EXPECT_EQ(enrolling->Token(), "");
}

// Each reply sends only part of its body and then holds the connection, so a
// client that reads a body it should leave alone runs into its time limit.
TEST(ClientTest, BodiesThatAreNotWantedAreNotRead) {
  TestService svc;
  // The five-second limit turns a wrongly awaited body into an error that the assertions below
  // catch.
  auto client = Client::New(svc.BaseURL(), "tok", "v9.9.9",
                            transport::NewHttpClient(std::chrono::seconds(5)));
  // The size is what the reply announces and sent is how many bytes really arrive before the
  // connection is held.
  auto stalled = [](int status, size_t size, size_t sent) {
    Reply r = Reply::Stalled(size, sent);
    r.status = status;
    return r;
  };
  // A success whose body never ends: the inventory was accepted all the same.
  svc.Handle("POST", "/v1/agent/printers", stalled(200, 1000, 10));
  svc.Handle("POST", "/v1/agent/scales", stalled(200, 1000, 10));
  base::Error err = client->SyncPrinters(Context::Background(), {});
  EXPECT_FALSE(err) << err.Message();
  err = client->SyncScales(Context::Background());
  EXPECT_FALSE(err) << err.Message();

  // A document behind any status but 200 is not downloaded.
  svc.Handle("GET", "/missing", stalled(404, 100 * 1024 * 1024, 10));
  auto missing = client->FetchURLContent(Context::Background(), svc.BaseURL() + "/missing", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "fetch content from " + svc.BaseURL() + "/missing: HTTP 404");

  // An error body is read up to its bound, then the status decides.
  svc.Handle("POST", "/v1/agent/printers",
             stalled(500, 2 * maxErrorBodyBytes, maxErrorBodyBytes + 10));
  err = client->SyncPrinters(Context::Background(), {});
  EXPECT_EQ(err.Message(), "POST /v1/agent/printers: HTTP 500");
  svc.ReleaseStalls();
}

TEST(ClientTest, InlineContent) {
  TestService svc;
  auto client = clientFor(svc, "/", "tok");
  svc.SetJobContent("job-1", "hello");
  auto doc = client->FetchInlineContent(Context::Background(), "job-1");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(*doc, "hello");
  auto req = svc.WaitForRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/v1/agent/jobs/job-1/content");
  EXPECT_EQ(req->Header("Authorization"), "Bearer tok");
  EXPECT_FALSE(req->HasHeader("X-Quillbridge-Agent-Version"));
  EXPECT_FALSE(req->HasHeader("Content-Type"));

  // A job ID stays one path segment.
  svc.Handle("GET", "/v1/agent/jobs/a%2F..%2Fb/content", Reply::Text(200, "escaped"));
  auto escaped = client->FetchInlineContent(Context::Background(), "a/../b");
  ASSERT_TRUE(escaped.ok()) << escaped.error().Message();
  EXPECT_EQ(*escaped, "escaped");

  // Only 200 will do for a document: 204 and 206 are success statuses too, but they mean no
  // content or just a part of it, which must not pass for the whole job.
  for (int status : {204, 206, 404}) {
    svc.Handle("GET", "/v1/agent/jobs/j/content", Reply::Text(status, "x"));
    auto failed = client->FetchInlineContent(Context::Background(), "j");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().Message(), "fetch job content: HTTP " + std::to_string(status));
  }
}

// The limit is inclusive: a document of exactly maxContentBytes arrives whole, and one byte more
// gives an error instead of a shortened document.
TEST(ClientTest, ContentSizeLimit) {
  TestService svc;
  auto client = clientFor(svc, "", "tok");
  svc.Handle("GET", "/exact", Reply::Document(maxContentBytes));
  auto exact = client->FetchURLContent(Context::Background(), svc.BaseURL() + "/exact", {});
  ASSERT_TRUE(exact.ok()) << exact.error().Message();
  EXPECT_EQ(exact->size(), maxContentBytes);

  svc.Handle("GET", "/over", Reply::Document(maxContentBytes + 1));
  auto over = client->FetchURLContent(Context::Background(), svc.BaseURL() + "/over", {});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(),
            "content from " + svc.BaseURL() + "/over exceeds the 50 MB limit");
}

// The client holds a device token throughout, yet the header may come only from the auth argument.
// The device's own credential must not reach a document address, which is why rows without usable
// auth expect no Authorization at all.
TEST(ClientTest, URLContentCredentials) {
  TestService svc;
  svc.Handle("GET", "/doc", Reply::Text(200, "pdf bytes"));
  auto client = clientFor(svc, "", "device-secret");
  // The wanted values are base64 of "username:password": "u:p" gives dTpw. Missing fields count as
  // empty, so ":" gives Og==, and the number 7 is not taken as a user name, so ":p" gives OnA=.
  // The type must be exactly the string "basic"; "Basic" and true send nothing.
  struct Case {
    std::optional<base::Json> auth;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {base::Json::parse(R"({"type":"basic","username":"u","password":"p"})"), "Basic dTpw"},
      {base::Json::parse(R"({"type":"basic"})"), "Basic Og=="},
      {base::Json::parse(R"({"type":"basic","username":7,"password":"p"})"), "Basic OnA="},
      {base::Json::parse(R"({"type":"Basic","username":"u","password":"p"})"), std::nullopt},
      {base::Json::parse(R"({"type":true})"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = client->FetchURLContent(Context::Background(), svc.BaseURL() + "/doc", c.auth);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    auto req = svc.WaitForRequest([](const RecordedRequest& r) { return r.path == "/doc"; });
    ASSERT_TRUE(req);
    EXPECT_EQ(req->Header("Authorization"), c.want);
  }

  svc.Handle("GET", "/gone", Reply::Text(410, "gone"));
  auto gone = client->FetchURLContent(Context::Background(), svc.BaseURL() + "/gone", {});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "fetch content from " + svc.BaseURL() + "/gone: HTTP 410");
}

// Ten of 1000 bytes arrive and then nothing, so the 200 ms deadline passes in the middle of the
// body. The cause must still be recognizable with Is, whatever text has been put around it.
TEST(ClientTest, CancelledDownloadEndsWithTheContextError) {
  TestService svc;
  svc.Handle("GET", "/slow", Reply::Stalled(1000, 10));
  auto client = clientFor(svc, "", "tok");
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto doc = client->FetchURLContent(ctx, svc.BaseURL() + "/slow", {});
  ASSERT_FALSE(doc.ok());
  EXPECT_TRUE(doc.error().Is(base::ErrDeadlineExceeded)) << doc.error().Message();
  svc.ReleaseStalls();
}

}  // namespace
}  // namespace qb::agent
