#include "update/update.h"

#include <gtest/gtest.h>

#include "update/fake_http.h"

namespace qb::update {
namespace {

using testing::FakeHttpClient;

TEST(ParseVersionTest, Table) {
  using V = std::array<int64_t, 3>;
  struct Case {
    const char* text;
    std::optional<V> want;
  } cases[] = {
      {"v1.2.3", V{1, 2, 3}},
      {"1.2.3", V{1, 2, 3}},
      {" v1.2.3 ", V{1, 2, 3}},
      {"\tv1.2.3\n", V{1, 2, 3}},
      {"v01.2.3", V{1, 2, 3}},
      {"v+1.2.3", V{1, 2, 3}},
      {"v0.1.10", V{0, 1, 10}},
      {"v-0.0.1", V{0, 0, 1}},
      {"v9223372036854775807.0.0", V{INT64_MAX, 0, 0}},
      {"V1.2.3", std::nullopt},
      {"v1.2", std::nullopt},
      {"v1.2.3.4", std::nullopt},
      {"v1.2.3-beta", std::nullopt},
      {"v1.2.3+build", std::nullopt},
      {"v1..3", std::nullopt},
      {"v-1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"v1.2.", std::nullopt},
      {"v9223372036854775808.0.0", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"dev", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseVersion(c.text), c.want) << c.text;
}

TEST(NewerTest, Table) {
  struct Case {
    const char* current;
    const char* candidate;
    bool want;
  } cases[] = {
      {"v0.1.10", "v0.1.9", false}, {"v0.1.10", "v0.2.0", true}, {"v0.1.10", "v0.1.10", false},
      {"v0.1.10", "v0.1.11", true}, {"v0.1.10", "v1.0.0", true}, {"v1.0.0", "v0.9.9", false},
      {"v0.1.10", "0.1.10", false}, {"dev", "v9.9.9", false},    {"v0.1.10", "v0.2", false},
      {"v0.1.10", "V0.2.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Newer(c.current, c.candidate), c.want) << c.current << " " << c.candidate;
  }
}

class CheckTest : public ::testing::Test {
 protected:
  const std::string kURL = "https://downloads.example/qbagent-latest.json";
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  Checker checker{kURL, "v0.1.10", http};

  base::Result<Release> check(int status, std::string statusText, std::string body) {
    http->Reply(status, std::move(statusText), std::move(body));
    return checker.Check(base::Context::Background());
  }
};

TEST_F(CheckTest, ValidSidecarAndRequestHeaders) {
  auto rel = check(200, "200 OK",
                   R"({"version":"v0.2.0","build_date":"2026-01-02","sha256":"ab12","size":123456,)"
                   R"("url":"https://downloads.example/qbagent-v0.2.0.exe","extra":[1,2]})");
  ASSERT_TRUE(rel.ok()) << rel.error().Message();
  EXPECT_EQ(rel->Version, "v0.2.0");
  EXPECT_EQ(rel->BuildDate, "2026-01-02");
  EXPECT_EQ(rel->SHA256, "ab12");
  EXPECT_EQ(rel->Size, 123456);
  EXPECT_EQ(rel->URL, "https://downloads.example/qbagent-v0.2.0.exe");

  auto reqs = http->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, kURL);
  EXPECT_FALSE(reqs[0].body.has_value());
  using H = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(reqs[0].headers, (H{{"User-Agent", "qbagent/v0.1.10"}, {"Cache-Control", "no-cache"}}));
  EXPECT_EQ(http->Limits()[0], kMaxSidecarBytes);
}

TEST_F(CheckTest, Failures) {
  struct Case {
    int status;
    const char* statusText;
    std::string body;
    std::string want;
  } cases[] = {
      {304, "304 Not Modified", "", "fetch " + kURL + ": unexpected status 304 Not Modified"},
      {404, "404 Not Found", "{}", "fetch " + kURL + ": unexpected status 404 Not Found"},
      {200, "200 OK", R"({"version":"v1.2","url":"http://x"})",
       kURL + ": \"v1.2\" is not a vX.Y.Z version"},
      {200, "200 OK", R"({"url":"https://x"})", kURL + ": \"\" is not a vX.Y.Z version"},
      {200, "200 OK", R"({"version":"v1.2.3","url":"http://dl.example/x.exe"})",
       kURL + ": download url \"http://dl.example/x.exe\" is not https"},
      {200, "200 OK", R"({"version":"v1.2.3","url":"HTTPS://dl.example/x.exe"})",
       kURL + ": download url \"HTTPS://dl.example/x.exe\" is not https"},
      {200, "200 OK", R"({"version":"v1.2.3"})", kURL + ": download url \"\" is not https"},
  };
  for (const auto& c : cases) {
    auto rel = check(c.status, c.statusText, c.body);
    ASSERT_FALSE(rel.ok()) << c.body;
    EXPECT_EQ(rel.error().Message(), c.want);
  }
}

TEST_F(CheckTest, DecodeErrorsKeepTheirCause) {
  for (const char* body : {"<html>", R"({"version": 3})", "", R"({"version":"v1.2.3")"}) {
    auto rel = check(200, "200 OK", body);
    ASSERT_FALSE(rel.ok()) << body;
    EXPECT_EQ(rel.error().Message().rfind("decode " + kURL + ": ", 0), 0u) << rel.error().Message();
    EXPECT_TRUE(rel.error().Cause()) << body;
  }
}

TEST_F(CheckTest, OnlyTheFirst64KiBAreRead) {
  std::string head = R"({"version":"v1.2.3","url":"https://dl.example/x","pad":")";
  // The object ends inside the limit; what follows is never looked at.
  std::string fits = head + std::string(kMaxSidecarBytes - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(fits.size(), kMaxSidecarBytes);
  EXPECT_TRUE(check(200, "200 OK", fits + std::string(100000, ' ') + "garbage").ok());
  // One byte more and the object is cut off by the limit.
  std::string runsPast = head + std::string(kMaxSidecarBytes - head.size() - 1, 'a') + "\"}";
  auto rel = check(200, "200 OK", runsPast);
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().Message().rfind("decode " + kURL + ": ", 0), 0u);
}

TEST_F(CheckTest, TransportFailureAndCancellation) {
  http->SetHandler([](const transport::HttpRequest&) -> base::Result<transport::HttpResponse> {
    return base::Error::New("dial tcp: connection refused");
  });
  auto rel = checker.Check(base::Context::Background());
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().Message(), "fetch " + kURL + ": dial tcp: connection refused");

  http->Hold();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    http->WaitForRequests(2);
    ctx->Cancel();
  });
  rel = checker.Check(ctx);
  canceller.join();
  ASSERT_FALSE(rel.ok());
  EXPECT_TRUE(rel.error().Is(base::ErrCanceled));
  EXPECT_EQ(rel.error().Message(), "fetch " + kURL + ": context canceled");
}

TEST_F(CheckTest, MalformedAddressFailsBeforeAnyRequest) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://downloads.example/\nx",
       "parse \"https://downloads.example/\\nx\": invalid control character in URL"},
      {"downloads.example/latest.json", "parse \"downloads.example/latest.json\": missing scheme"},
      {"https:///latest.json", "parse \"https:///latest.json\": missing host"},
      {"https://downloads.example:99999/x",
       "parse \"https://downloads.example:99999/x\": invalid port \"99999\""},
  };
  for (const auto& c : cases) {
    checker.URL = c.url;
    auto rel = checker.Check(base::Context::Background());
    ASSERT_FALSE(rel.ok()) << c.url;
    EXPECT_EQ(rel.error().Message(), c.want);
  }
  EXPECT_TRUE(http->Requests().empty());
}

TEST_F(CheckTest, ErrorsNameAddressesMasked) {
  checker.URL = "https://mirror:pa%2Fss@downloads.example/latest.json?sig=s3cr3t";
  const std::string shown = "https://xxxxx@downloads.example/latest.json?xxxxx";
  struct Case {
    int status;
    const char* body;
    std::string want;
  } cases[] = {
      {503, "", "fetch " + shown + ": unexpected status 503"},
      {200, "{", "decode " + shown + ": "},
      {200, R"({"version":"1.2","url":"https://x"})", shown + ": \"1.2\" is not a vX.Y.Z version"},
      {200, R"({"version":"v1.2.3","url":"http://u:pw@dl.example/x.exe?token=t"})",
       shown + ": download url \"http://xxxxx@dl.example/x.exe?xxxxx\" is not https"},
  };
  for (const auto& c : cases) {
    auto rel = check(c.status, std::to_string(c.status), c.body);
    ASSERT_FALSE(rel.ok()) << c.body;
    EXPECT_EQ(rel.error().Message().substr(0, c.want.size()), c.want);
    for (const char* secret : {"pa%2Fss", "s3cr3t", "pw@", "token=t"}) {
      EXPECT_EQ(rel.error().Message().find(secret), std::string::npos) << rel.error().Message();
    }
  }

  http->SetHandler([](const transport::HttpRequest&) -> base::Result<transport::HttpResponse> {
    return base::Error::New("dial tcp: connection refused");
  });
  auto rel = checker.Check(base::Context::Background());
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().Message(), "fetch " + shown + ": dial tcp: connection refused");
  EXPECT_EQ(http->Requests().at(0).url, checker.URL) << "the request itself keeps the address";

  checker.URL = "https://u:s3cr3t@downloads.example/\n";
  rel = checker.Check(base::Context::Background());
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().Message(),
            "parse \"https://xxxxx@downloads.example/\\n\": invalid control character in URL");
}

TEST_F(CheckTest, EmptyURLMeansTheBuiltInAddress) {
  checker.URL = "";
  http->Reply(200, "200 OK", R"({"version":"v1.2.3","url":"https://dl.example/x"})");
  ASSERT_TRUE(checker.Check(base::Context::Background()).ok());
  std::string url = http->Requests().at(0).url;
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_EQ(url.substr(url.size() - 20), "/qbagent-latest.json");
}

}  // namespace
}  // namespace qb::update
