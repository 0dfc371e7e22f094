// The test service's demo mode, driven through the platform transports the
// way the demo drives it: issue an enrollment token, enroll, connect, push a
// dispatch through the control API and read back the job statuses.
#include <gtest/gtest.h>

#include "base/json.h"
#include "support/test_service.h"
#include "transport/http.h"
#include "transport/ws.h"

namespace qb::agent {
namespace {

using qb::testing::TestService;

// Fixture for driving a live TestService over real HTTP and WebSocket connections. The service is
// declared before the client, so C++ destroys the client first and the service outlives it.
class TestServiceDemoTest : public ::testing::Test {
 protected:
  // Posts to the fixture's service and hands back the whole Result. An HTTP refusal still arrives
  // as an ok Result with its status, as the 400 for a reused enrollment token shows, so callers
  // check ok() and status separately.
  base::Result<transport::HttpResponse> post(
      const std::string& path, std::string body,
      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return http->Do(base::Context::Background(),
                    {"POST", service.BaseURL() + path, std::move(headers), std::move(body), {}},
                    1 << 20);
  }

  TestService service;
  std::shared_ptr<transport::HttpClient> http = transport::NewHttpClient(std::chrono::seconds(30));
};

// Walks one device through its life in order: token issued, enrolled, connected, job dispatched,
// status reported. Later steps use the tokens and ids that earlier ones return, so ASSERT stops
// the test where going on would have nothing to work with.
TEST_F(TestServiceDemoTest, StrictEnrollmentAndSessionThroughTheControlApi) {
  service.SetStrict(true);
  // The greeting carries the id looked up from the handshake's token, which lets the test prove
  // that token and device belong together. substr(7) drops "Bearer " and throws on a shorter
  // header, so dials in this test must send one.
  service.SetGreeter([this](const qb::testing::RecordedRequest& h) {
    std::string auth = h.Header("Authorization").value_or("");
    return std::vector<std::string>{"welcome " + service.DeviceIdFor(auth.substr(7))};
  });

  auto issued = post("/v1/enrollment_tokens", "");
  ASSERT_TRUE(issued.ok()) << issued.error().Message();
  ASSERT_EQ(issued->status, 201);
  auto token = base::ParseJSON(issued->body);
  ASSERT_TRUE(token.ok());
  std::string enrollmentToken = (*token)["token"].get<std::string>();
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(enrollmentToken.rfind("qbe_", 0), 0u);

  std::string enrollBody = R"({"token":")" + enrollmentToken + R"("})";
  auto enrolled = post("/v1/agent/enroll", enrollBody, {{"Content-Type", "application/json"}});
  ASSERT_TRUE(enrolled.ok());
  ASSERT_EQ(enrolled->status, 200) << enrolled->body;
  auto device = base::ParseJSON(enrolled->body);
  ASSERT_TRUE(device.ok());
  std::string deviceToken = (*device)["device_token"].get<std::string>();
  std::string deviceId = (*device)["device"]["id"].get<std::string>();
  // Each enrollment token works once.
  auto again = post("/v1/agent/enroll", enrollBody);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 400);
  EXPECT_NE(again->body.find("invalid_enrollment_token"), std::string::npos);

  auto refused = transport::DialWebSocket(base::Context::Background(), service.WsURL(),
                                          {{"Authorization", "Bearer nope"}}, 32768);
  // A refused handshake comes back as an error with the HTTP status attached. The null check has
  // to be an ASSERT because the next line dereferences the detail.
  ASSERT_FALSE(refused.ok());
  ASSERT_NE(refused.error().As<transport::HttpStatusDetail>(), nullptr);
  EXPECT_EQ(refused.error().As<transport::HttpStatusDetail>()->status, 401);

  auto conn = transport::DialWebSocket(base::Context::Background(), service.WsURL(),
                                       {{"Authorization", "Bearer " + deviceToken}}, 32768);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto welcome = (*conn)->Read(base::Context::Background());
  ASSERT_TRUE(welcome.ok());
  EXPECT_EQ(*welcome, "welcome " + deviceId);

  auto dispatched = post("/_control/dispatch", R"({"job_id":"j1","content":{"format":"raw"}})");
  ASSERT_TRUE(dispatched.ok());
  EXPECT_EQ(dispatched->status, 202);
  // The count is 1, not 2: the dial refused with 401 above is not a connection.
  EXPECT_EQ(dispatched->body, R"({"connections":1})");
  auto dispatch = (*conn)->Read(base::Context::Background());
  ASSERT_TRUE(dispatch.ok());
  // The posted body comes back unchanged as "data" inside a job.dispatch envelope, ended by a
  // newline.
  EXPECT_EQ(
      *dispatch,
      "{\"type\":\"job.dispatch\",\"data\":{\"job_id\":\"j1\",\"content\":{\"format\":\"raw\"}}}"
      "\n");

  std::string status =
      R"({"type":"job.status","data":{"job_id":"j1","status":"sent","error":null,"completion_confidence":null}})";
  // Write returns an error object that is true on failure, so ASSERT_FALSE means the message was
  // sent.
  ASSERT_FALSE(
      (*conn)->Write(base::Context::Background(), status + "\n", std::chrono::seconds(10)));
  // The ping is a marker. Messages on one WebSocket keep their order, so once the service has seen
  // it, the status sent before it has arrived too and can be read back without a race.
  ASSERT_FALSE((*conn)->Write(base::Context::Background(), R"({"type":"ping","data":1})",
                              std::chrono::seconds(10)));
  ASSERT_TRUE(service.Connections().at(0)->WaitForMessage(
      [](const std::string& m) { return m.find("ping") != std::string::npos; }));
  auto statuses = http->Do(base::Context::Background(),
                           {"GET", service.BaseURL() + "/_control/statuses", {}, {}, {}}, 1 << 20);
  ASSERT_TRUE(statuses.ok());
  // Just the data of the job.status message is listed, with its null fields kept; the ping leaves
  // no entry.
  EXPECT_EQ(statuses->body,
            R"([{"job_id":"j1","status":"sent","error":null,"completion_confidence":null}])");
}

// What the demo and the end-to-end test rely on beyond the agent API: the
// document of an inline job given through the control API, and a service
// started again that still knows the devices enrolled with its predecessor.
TEST_F(TestServiceDemoTest, JobContentByControlApiAndDevicesCarriedToANewService) {
  // The length is explicit because the text holds a NUL that would end a C string early. It counts
  // 8 + 1 + 1 + 7 = 17 characters plus the literal's own terminator, which gives the 18 bytes
  // expected below.
  std::string doc("%PDF-1.4\0\xff binary", 18);
  auto put =
      http->Do(base::Context::Background(),
               {"PUT", service.BaseURL() + "/_control/jobs/job-7/content", {}, doc, {}}, 1 << 20);
  ASSERT_TRUE(put.ok()) << put.error().Message();
  EXPECT_EQ(put->status, 201);
  EXPECT_EQ(put->body, R"({"job_id":"job-7","bytes":18})");
  auto got =
      http->Do(base::Context::Background(),
               {"GET", service.BaseURL() + "/v1/agent/jobs/job-7/content", {}, {}, {}}, 1 << 20);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, doc);

  // Strict mode starts only here; the upload and download above carried no device token.
  service.SetStrict(true);
  std::string enrollBody = R"({"token":")" + service.IssueEnrollmentToken() + R"("})";
  auto enrolled = post("/v1/agent/enroll", enrollBody);
  ASSERT_TRUE(enrolled.ok());
  ASSERT_EQ(enrolled->status, 200) << enrolled->body;
  auto devices = service.Devices();
  ASSERT_EQ(devices.size(), 1u);

  TestService next;
  next.SetStrict(true);
  // Hands the token-to-id pairs over by hand, as a restarted service does with its state file.
  for (const auto& [token, id] : devices) next.AddDevice(token, id);
  const std::string& token = devices.begin()->first;
  EXPECT_EQ(next.DeviceIdFor(token), devices.begin()->second);
  auto conn = transport::DialWebSocket(base::Context::Background(), next.WsURL(),
                                       {{"Authorization", "Bearer " + token}}, 32768);
  EXPECT_TRUE(conn.ok()) << conn.error().Message();
  // A new enrollment does not reuse an id the predecessor handed out.
  auto second = next.IssueEnrollmentToken();
  auto again = http->Do(
      base::Context::Background(),
      {"POST", next.BaseURL() + "/v1/agent/enroll", {}, R"({"token":")" + second + R"("})", {}},
      1 << 20);
  ASSERT_TRUE(again.ok());
  // The closing quote makes the search match a whole id: an id ending in 1 would otherwise also be
  // found inside one ending in 10.
  EXPECT_EQ(again->body.find(devices.begin()->second + "\""), std::string::npos) << again->body;
}

}  // namespace
}  // namespace qb::agent
