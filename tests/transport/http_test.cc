// The platform HTTP client against the local test service over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <future>
#include <thread>

#include "support/test_service.h"
#include "transport/http.h"

namespace qb::transport {
namespace {

using qb::testing::PatternBytes;
using qb::testing::RecordedRequest;
using qb::testing::Reply;
using qb::testing::TestService;
using ::testing::ElementsAreArray;

constexpr auto kGenerous = std::chrono::seconds(30);

// Headers any client sends on its own; everything else must be the caller's.
bool isTransportHeader(const std::string& name) {
  for (std::string_view h : {"Host", "Content-Length", "Connection", "Cache-Control"}) {
    if (std::equal(name.begin(), name.end(), h.begin(), h.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

std::vector<std::pair<std::string, std::string>> callerHeaders(const RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : r.headers) {
    if (!isTransportHeader(h.first)) out.push_back(h);
  }
  return out;
}

// Start with `done` as a future; a second call of `done` fails the test.
std::future<base::Result<HttpResponse>> started(HttpClient& c, const base::ContextPtr& ctx,
                                                HttpRequest req, size_t maxBody) {
  auto promise = std::make_shared<std::promise<base::Result<HttpResponse>>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto future = promise->get_future();
  c.Start(ctx, std::move(req), maxBody, [promise, calls](base::Result<HttpResponse> r) {
    if (calls->fetch_add(1) > 0) {
      ADD_FAILURE() << "done ran twice";
      return;
    }
    promise->set_value(std::move(r));
  });
  return future;
}

// Every exchange of these tests runs through Do, and again through Start,
// which must come to the same results.
enum class Mode { kDo, kStart };

class HttpClientTest : public ::testing::TestWithParam<Mode> {
 protected:
  base::Result<HttpResponse> exchange(const std::shared_ptr<HttpClient>& c,
                                      const base::ContextPtr& ctx, const HttpRequest& req,
                                      size_t maxBody) {
    if (GetParam() == Mode::kDo) return c->Do(ctx, req, maxBody);
    return started(*c, ctx, req, maxBody).get();
  }

  base::Result<HttpResponse> get(const std::string& path, size_t maxBody,
                                 std::optional<std::pair<std::string, std::string>> auth = {}) {
    HttpRequest req{"GET", service.BaseURL() + path, {}, std::nullopt, std::move(auth)};
    return exchange(client, base::Context::Background(), req, maxBody);
  }

  // Runs `req` on another thread so the test can act while it is in flight.
  std::future<base::Result<HttpResponse>> start(std::shared_ptr<HttpClient> c, base::ContextPtr ctx,
                                                HttpRequest req, size_t maxBody) {
    return std::async(std::launch::async,
                      [this, c, ctx, req, maxBody] { return exchange(c, ctx, req, maxBody); });
  }

  TestService service;
  std::shared_ptr<HttpClient> client = NewHttpClient(std::chrono::seconds(60));
};

struct HeaderCase {
  const char* name;
  const char* method;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

TEST_P(HttpClientTest, SendsExactlyTheGivenHeadersInOrder) {
  const HeaderCase cases[] = {
      {"get without headers", "GET", {}, std::nullopt},
      {"json post",
       "POST",
       {{"Content-Type", "application/json"},
        {"Authorization", "Bearer tok"},
        {"X-Quillbridge-Agent-Version", "v0.1.10"}},
       std::string(R"({"printers":[]})")},
      // Without a Content-Type of its own, a body must not get a form type.
      {"post without content type", "POST", {{"authorization", "Bearer x"}}, std::string("{}")},
      // Large enough that some clients would ask for 100-continue.
      {"large post", "POST", {{"Content-Type", "application/json"}}, std::string(2 << 20, 'x')},
      {"put", "PUT", {{"X-Empty", ""}, {"X-Two", "2"}}, std::string("abc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{c.method, service.BaseURL() + "/v1/agent/printers?x=1", c.headers, c.body, {}};
    auto resp = exchange(client, base::Context::Background(), req, 1024);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto got = service.WaitForRequest();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->method, c.method);
    EXPECT_EQ(got->target, "/v1/agent/printers?x=1");
    EXPECT_EQ(got->body, c.body.value_or(""));
    EXPECT_THAT(callerHeaders(*got), ElementsAreArray(c.headers));
    EXPECT_FALSE(got->HasHeader("Accept"));
    EXPECT_FALSE(got->HasHeader("Expect"));
    EXPECT_FALSE(got->HasHeader("User-Agent"));
  }
}

TEST_P(HttpClientTest, StatusTextIsCodeAndReason) {
  struct Case {
    int status;
    std::string reason;
    std::string want;
  } cases[] = {
      {200, "", "200 OK"},
      {404, "", "404 Not Found"},
      {500, "", "500 Internal Server Error"},
      {299, "Fine Thanks", "299 Fine Thanks"},
      {401, "Go Away", "401 Go Away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Reply r = Reply::Text(c.status, "body");
    r.reason = c.reason;
    service.Handle("GET", "/status", r);
    auto resp = get("/status", 100);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->statusText, c.want);
    EXPECT_EQ(resp->body, "body");
  }
}

TEST_P(HttpClientTest, BodyIsBoundedAndTruncationReported) {
  constexpr size_t kMax = 100000;
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    size_t wantLen;
    bool wantTruncated;
  } cases[] = {
      {"exactly the bound", kMax, false, kMax, false},
      {"one byte over", kMax + 1, false, kMax, true},
      {"one byte over, chunked", kMax + 1, true, kMax, true},
      {"exactly the bound, chunked", kMax, true, kMax, false},
      {"empty", 0, false, 0, false},
      {"far over", 8 * kMax, false, kMax, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::Document(c.size);
    r.chunked = c.chunked;
    service.Handle("GET", "/doc", r);
    auto resp = get("/doc", kMax);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.wantLen);
    EXPECT_EQ(resp->body, PatternBytes(c.wantLen));
    EXPECT_EQ(resp->truncated, c.wantTruncated);
  }
}

TEST_P(HttpClientTest, StopsAtTheBoundWithoutWaitingForTheRest) {
  // A gigabyte announced, a little sent, then nothing: the bound alone must
  // end the exchange.
  service.Handle("GET", "/huge", Reply::Stalled(size_t{1} << 30, 5000));
  auto resp = get("/huge", 1000);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, PatternBytes(1000));
  EXPECT_TRUE(resp->truncated);
  service.ReleaseStalls();
}

TEST_P(HttpClientTest, ZeroBoundReadsNoBody) {
  struct Case {
    const char* name;
    Reply reply;
    bool wantTruncated;
  } cases[] = {
      {"document", Reply::Document(5000), true},
      {"empty body", Reply::Text(404, ""), false},
      {"no content", Reply{204}, false},
      // The body never comes; the headers must be enough.
      {"stalled body", Reply::Stalled(5000, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Handle("GET", "/zero", c.reply);
    auto resp = get("/zero", 0);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.reply.status);
    EXPECT_EQ(resp->body, "");
    EXPECT_EQ(resp->truncated, c.wantTruncated);
  }
  service.ReleaseStalls();
}

TEST_P(HttpClientTest, FollowsRedirectsOnTheSameService) {
  service.Handle("GET", "/a", Reply::Redirect(302, "/b"));
  service.Handle("GET", "/b", Reply::Redirect(307, service.BaseURL() + "/c?q=1"));
  service.Handle("GET", "/c", Reply::Text(200, "final"));
  auto resp = get("/a", 100);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->statusText, "200 OK");
  EXPECT_EQ(resp->body, "final");
  auto c = service.WaitForRequest([](const RecordedRequest& r) { return r.path == "/c"; });
  ASSERT_TRUE(c);
  EXPECT_EQ(c->target, "/c?q=1");
}

// libcurl says "Protocol \"ftp\" not supported or disabled in libcurl" or
// "Unsupported protocol" (and "Bad file:// URL" for a file URL naming a
// Windows drive, which it refuses before looking at the scheme); the WinHTTP
// client "unsupported protocol scheme".
bool namesProtocolRefusal(std::string message) {
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (message.find("bad file:// url") != std::string::npos) return true;
  return message.find("protocol") != std::string::npos &&
         (message.find("not supported") != std::string::npos ||
          message.find("unsupported") != std::string::npos);
}

TEST_P(HttpClientTest, RefusesRedirectsToOtherProtocols) {
  for (const std::string& location :
       {std::string("file:///etc/passwd"), std::string("file:///C:/windows/win.ini"),
        "ftp://127.0.0.1:" + std::to_string(service.Port()) + "/x",
        std::string("gopher://127.0.0.1/x")}) {
    SCOPED_TRACE(location);
    service.Handle("GET", "/elsewhere", Reply::Redirect(302, location));
    auto resp = get("/elsewhere", 1 << 20);
    ASSERT_FALSE(resp.ok()) << "status " << resp->status << " body " << resp->body;
    // Refused for its scheme, not for what the other end did or did not say.
    EXPECT_TRUE(namesProtocolRefusal(resp.error().Message())) << resp.error().Message();
  }
}

TEST_P(HttpClientTest, RefusesNonHttpUrls) {
  HttpRequest req{"GET", "file:///etc/hosts", {}, std::nullopt, {}};
  auto resp = exchange(client, base::Context::Background(), req, 1000);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(namesProtocolRefusal(resp.error().Message())) << resp.error().Message();
}

TEST_P(HttpClientTest, EndlessRedirectsFail) {
  service.Handle("GET", "/loop", Reply::Redirect(302, "/loop"));
  EXPECT_FALSE(get("/loop", 100).ok());
}

TEST_P(HttpClientTest, CredentialsStayWithTheirHost) {
  std::string port = std::to_string(service.Port());
  struct Case {
    const char* name;
    std::string location;
    bool wantForwarded;
  } cases[] = {
      {"same host", "http://127.0.0.1:" + port + "/b", true},
      {"other host name", "http://localhost:" + port + "/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Handle("GET", "/a", Reply::Redirect(302, c.location));
    service.Handle("GET", "/b", Reply::Text(200, "doc"));
    for (std::string way :
         {"basic credentials", "Authorization header", "credentials in the URL"}) {
      SCOPED_TRACE(way);
      bool viaHeader = way == "Authorization header";
      HttpRequest req{"GET", service.BaseURL() + "/a", {}, std::nullopt, {}};
      if (viaHeader) {
        req.headers = {{"Authorization", "Bearer device-token"}};
      } else if (way == "basic credentials") {
        req.basicAuth = std::make_pair("user", "pa:ss");
      } else {
        req.url = "http://user:pa%3Ass@127.0.0.1:" + port + "/a";
      }
      auto resp = exchange(client, base::Context::Background(), req, 100);
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      EXPECT_EQ(resp->body, "doc");
      auto first = service.WaitForRequest([](const RecordedRequest& r) { return r.path == "/a"; });
      auto second = service.WaitForRequest([](const RecordedRequest& r) { return r.path == "/b"; });
      ASSERT_TRUE(first && second);
      std::string want = viaHeader ? "Bearer device-token" : "Basic dXNlcjpwYTpzcw==";
      EXPECT_EQ(first->Header("Authorization"), want);
      if (c.wantForwarded) {
        EXPECT_EQ(second->Header("Authorization"), want);
      } else {
        EXPECT_FALSE(second->HasHeader("Authorization"));
      }
    }
  }
}

TEST_P(HttpClientTest, CancellingTheContextEndsAStalledExchange) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"waiting for headers",
       [] {
         Reply r = Reply::Document(10);
         r.noAnswer = true;
         return r;
       }()},
      {"waiting for the body", Reply::Stalled(100000, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Handle("GET", "/stall", c.reply);
    auto ctx = base::Context::WithCancel(base::Context::Background());
    auto done =
        start(client, ctx, {"GET", service.BaseURL() + "/stall", {}, std::nullopt, {}}, 1 << 20);
    ASSERT_TRUE(service.WaitForRequest());
    ctx->Cancel();
    ASSERT_EQ(done.wait_for(kGenerous), std::future_status::ready);
    auto resp = done.get();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is(base::ErrCanceled)) << resp.error().Message();
  }
  service.ReleaseStalls();
}

TEST_P(HttpClientTest, ContextDeadlineEndsAStalledExchange) {
  service.Handle("GET", "/stall", Reply::Stalled(100000, 10));
  auto ctx =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
  auto resp =
      exchange(client, ctx, {"GET", service.BaseURL() + "/stall", {}, std::nullopt, {}}, 1 << 20);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::ErrDeadlineExceeded)) << resp.error().Message();
  service.ReleaseStalls();
}

TEST_P(HttpClientTest, TimeLimitCoversTheWholeExchange) {
  auto quick = NewHttpClient(std::chrono::milliseconds(300));
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"stalled body", Reply::Stalled(100000, 10)},
      {"no answer",
       [] {
         Reply r = Reply::Document(10);
         r.noAnswer = true;
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Handle("GET", "/stall", c.reply);
    auto done = start(quick, base::Context::Background(),
                      {"GET", service.BaseURL() + "/stall", {}, std::nullopt, {}}, 1 << 20);
    ASSERT_EQ(done.wait_for(kGenerous), std::future_status::ready);
    auto resp = done.get();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is(ErrHttpTimeout)) << resp.error().Message();
    EXPECT_FALSE(resp.error().Is(base::ErrCanceled));
  }
  service.ReleaseStalls();
}

TEST_P(HttpClientTest, RefusedConnectionIsAnError) {
  std::string url;
  {
    TestService gone;
    url = gone.BaseURL() + "/v1/agent/printers";
  }
  auto resp =
      exchange(client, base::Context::Background(), {"GET", url, {}, std::nullopt, {}}, 100);
  ASSERT_FALSE(resp.ok());
  EXPECT_FALSE(resp.error().Is(ErrHttpTimeout));
  EXPECT_NE(resp.error().Message().find(url), std::string::npos) << resp.error().Message();
}

TEST_P(HttpClientTest, AlreadyCancelledContextSendsNothing) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  auto resp = exchange(client, ctx, {"GET", service.BaseURL() + "/x", {}, std::nullopt, {}}, 100);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(base::ErrCanceled));
  EXPECT_TRUE(service.Requests().empty());
}

TEST_P(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  constexpr int kThreads = 8, kEach = 10;
  for (int t = 0; t < kThreads; ++t) {
    service.Handle("GET", "/doc" + std::to_string(t), Reply::Document(1000 + t * 100));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto resp = get("/doc" + std::to_string(t), 1 << 20);
        if (!resp.ok() || resp->body != PatternBytes(1000 + t * 100)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(service.Requests().size(), size_t{kThreads * kEach});
}

TEST_P(HttpClientTest, BodySinkTakesTheBodyInPlaceOfTheResponse) {
  constexpr size_t kMax = 100000;
  struct Case {
    const char* name;
    size_t size;
    bool chunked;
    size_t wantLen;
    bool wantTruncated;
  } cases[] = {
      {"exactly the bound", kMax, false, kMax, false},
      {"one byte over, chunked", kMax + 1, true, kMax, true},
      {"far over", 8 * kMax, false, kMax, true},
      {"empty", 0, false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Reply::Document(c.size);
    r.chunked = c.chunked;
    service.Handle("GET", "/doc", r);
    std::string sunk;
    HttpRequest req{"GET", service.BaseURL() + "/doc", {}, std::nullopt, {}};
    req.bodySink = [&sunk](std::string_view bytes) {
      sunk.append(bytes);
      return base::Error();
    };
    auto resp = exchange(client, base::Context::Background(), req, kMax);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(sunk, PatternBytes(c.wantLen));
    EXPECT_EQ(resp->body, "");
    EXPECT_EQ(resp->truncated, c.wantTruncated);
  }

  // A sink that cannot take the bytes (a full disk) ends the exchange with its error.
  service.Handle("GET", "/doc", Reply::Document(kMax));
  HttpRequest req{"GET", service.BaseURL() + "/doc", {}, std::nullopt, {}};
  req.bodySink = [](std::string_view) { return base::Error::New("no space left on device"); };
  auto resp = exchange(client, base::Context::Background(), req, kMax);
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("no space left on device"), std::string::npos)
      << resp.error().Message();
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpClientTest, ::testing::Values(Mode::kDo, Mode::kStart),
                         [](const auto& info) {
                           return std::string(info.param == Mode::kDo ? "Do" : "Start");
                         });

#ifdef __linux__
#define QB_COUNTS_THREADS 1
int threadsOfThisProcess() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}
#endif

// Downloads that wait on the network hold no thread each (they share the
// client's one with libcurl, WinHTTP's completions on Windows), at most 16
// exchanges run at once, and the rest wait their turn.
TEST(HttpClientStartTest, ExchangesShareOneThreadAndWaitTheirTurn) {
  TestService service;
  auto client = NewHttpClient(std::chrono::seconds(60));
  ASSERT_TRUE(client->Multiplexes());
  service.Handle("GET", "/warm", Reply::Document(10));
  ASSERT_TRUE(started(*client, base::Context::Background(),
                      {"GET", service.BaseURL() + "/warm", {}, std::nullopt, {}}, 100)
                  .get()
                  .ok());
#ifdef QB_COUNTS_THREADS
  int threadsBefore = threadsOfThisProcess();
#endif

  constexpr int kExchanges = 40;
  service.Handle("GET", "/stall", Reply::Stalled(5000, 10));
  std::vector<base::ContextPtr> contexts;
  std::vector<std::future<base::Result<HttpResponse>>> results;
  for (int i = 0; i < kExchanges; ++i) {
    contexts.push_back(base::Context::WithCancel(base::Context::Background()));
    results.push_back(started(*client, contexts.back(),
                              {"GET", service.BaseURL() + "/stall", {}, std::nullopt, {}},
                              1 << 20));
  }
  auto stalledRequests = [&] {
    size_t n = 0;
    for (const auto& r : service.Requests()) n += r.path == "/stall";
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (stalledRequests() < 16 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(stalledRequests(), 16u);
#ifdef QB_COUNTS_THREADS
  // The test service's own threads do not grow with its connections.
  EXPECT_LE(threadsOfThisProcess(), threadsBefore + 1);
#endif

  // One still waiting for its turn ends at once when cancelled, unsent.
  contexts.back()->Cancel();
  ASSERT_EQ(results.back().wait_for(kGenerous), std::future_status::ready);
  auto cancelled = results.back().get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().Is(base::ErrCanceled)) << cancelled.error().Message();
  results.pop_back();

  // Those still waiting get the document whole once their turn comes.
  service.Handle("GET", "/stall", Reply::Document(5000));
  service.ReleaseStalls();
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(kGenerous), std::future_status::ready);
    auto resp = r.get();
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->body, PatternBytes(5000));
  }
  EXPECT_EQ(stalledRequests(), size_t{kExchanges - 1});
}

// An exchange's time limit starts with its turn: one that waited longer
// than the limit for the exchanges before it to end still has all of it.
TEST(HttpClientStartTest, AWaitingExchangesTimeLimitStartsWithItsTurn) {
  constexpr auto kLimit = std::chrono::seconds(2);
  TestService service;
  auto client = NewHttpClient(kLimit);
  ASSERT_TRUE(client->Multiplexes());
  service.Handle("GET", "/stall", Reply::Stalled(5000, 10));
  service.Handle("GET", "/late", Reply::Stalled(100, 10));
  // Sixteen exchanges hold every turn until their limit ends them.
  std::vector<std::future<base::Result<HttpResponse>>> first;
  for (int i = 0; i < 16; ++i) {
    first.push_back(started(*client, base::Context::Background(),
                            {"GET", service.BaseURL() + "/stall", {}, std::nullopt, {}}, 1 << 20));
  }
  auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (service.Requests().size() < 16 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(service.Requests().size(), 16u);
  auto late = started(*client, base::Context::Background(),
                      {"GET", service.BaseURL() + "/late", {}, std::nullopt, {}}, 1 << 20);
  for (auto& r : first) {
    ASSERT_EQ(r.wait_for(kGenerous), std::future_status::ready);
    auto resp = r.get();
    ASSERT_FALSE(resp.ok());
    EXPECT_TRUE(resp.error().Is(ErrHttpTimeout)) << resp.error().Message();
  }
  // Its turn came nearly a whole limit after it was started; half a limit
  // more passes before its answer goes on.
  ASSERT_TRUE(service.WaitForRequest([](const RecordedRequest& r) { return r.path == "/late"; }));
  std::this_thread::sleep_for(kLimit / 2);
  service.ReleaseStalls();
  ASSERT_EQ(late.wait_for(kGenerous), std::future_status::ready);
  auto resp = late.get();
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->body, PatternBytes(100));
}

// A client that goes while exchanges are in flight ends each of them once,
// with an error, and waits for nothing.
TEST(HttpClientStartTest, DroppingTheClientEndsItsExchanges) {
  TestService service;
  auto client = NewHttpClient(std::chrono::seconds(60));
  ASSERT_TRUE(client->Multiplexes());
  service.Handle("GET", "/stall", Reply::Stalled(5000, 10));
  std::vector<std::future<base::Result<HttpResponse>>> results;
  for (int i = 0; i < 20; ++i) {
    results.push_back(started(*client, base::Context::Background(),
                              {"GET", service.BaseURL() + "/stall", {}, std::nullopt, {}},
                              1 << 20));
  }
  ASSERT_TRUE(service.WaitForRequest());
  client.reset();
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(kGenerous), std::future_status::ready);
    EXPECT_FALSE(r.get().ok());
  }
  service.ReleaseStalls();
}

}  // namespace
}  // namespace qb::transport
