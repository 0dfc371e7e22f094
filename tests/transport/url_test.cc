#include "transport/url.h"
#include "transport/http_status.h"
#include "transport/ws_close.h"

#include <gtest/gtest.h>

#include "transport/http.h"
#include "transport/ws.h"

namespace qb::transport {
namespace {

TEST(ParseUrlTest, SplitsAbsoluteUrls) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* target;
    const char* hostHeader;
  } cases[] = {
      {"http://example.com", "http", "example.com", 80, "/", "example.com"},
      {"HTTPS://Example.com:8443/a/b?c=d#frag", "https", "Example.com", 8443, "/a/b?c=d",
       "Example.com:8443"},
      {"ws://127.0.0.1:5000/v1/agent/ws", "ws", "127.0.0.1", 5000, "/v1/agent/ws",
       "127.0.0.1:5000"},
      {"wss://api.example/base/v1/agent/ws", "wss", "api.example", 443, "/base/v1/agent/ws",
       "api.example"},
      {"http://[::1]:8080/x", "http", "::1", 8080, "/x", "[::1]:8080"},
      {"http://user:pw@host/x", "http", "host", 80, "/x", "host"},
      {"http://host?q", "http", "host", 80, "/?q", "host"},
      {"http://host:/x", "http", "host", 80, "/x", "host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->HostHeader(), c.hostHeader);
  }
}

TEST(ParseUrlTest, RejectsWhatIsNotAnAbsoluteUrl) {
  for (const char* url : {"", "/relative", "example.com/x", "http:/x", "http://", "http://:80/",
                          "http://h:99999/", "http://h:8x/", "http://[::1/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parseUrl(url).ok());
  }
}

TEST(ParseUrlTest, ErrorsCarryNoSecret) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://dave:pa/ss@host", "parse \"http://xxxxx@host\": invalid port"},
      {"http://eve:pw?x@host", "parse \"http://xxxxx@host\": invalid port"},
      {"http://u:p@h:99999/x?sig=s", "parse \"http://xxxxx@h:99999/x?xxxxx\": invalid port"},
      {"http://u:p@/x", "parse \"http://xxxxx@/x\": missing host"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \"8x\""},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_FALSE(u.ok()) << c.url;
    EXPECT_EQ(u.error().Message(), c.want) << c.url;
  }
}

TEST(ResolveReferenceTest, FollowsRfc3986) {
  auto base = parseUrl("http://a:8080/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a:8080/b/c/g"},
      {"./g", "http://a:8080/b/c/g"},
      {"g/", "http://a:8080/b/c/g/"},
      {"/g", "http://a:8080/g"},
      {"//other/g", "http://other/g"},
      {"?y", "http://a:8080/b/c/d;p?y"},
      {"g?y#s", "http://a:8080/b/c/g?y"},
      {"..", "http://a:8080/b/"},
      {"../g", "http://a:8080/b/g"},
      {"../../../g", "http://a:8080/g"},
      {"", "http://a:8080/b/c/d;p?q"},
      {"https://elsewhere/x", "https://elsewhere/x"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(resolveReference(*base, c.ref), c.want);
  }
}

TEST(SameOriginTest, ComparesSchemeHostAndPort) {
  auto a = *parseUrl("http://Host:80/x");
  EXPECT_TRUE(sameOrigin(a, *parseUrl("http://host/y")));
  EXPECT_FALSE(sameOrigin(a, *parseUrl("https://host/y")));
  EXPECT_FALSE(sameOrigin(a, *parseUrl("http://host:81/y")));
  EXPECT_FALSE(sameOrigin(a, *parseUrl("http://localhost/y")));
}

TEST(StatusTextTest, CodeAndReason) {
  EXPECT_EQ(statusText(404, "Not Found"), "404 Not Found");
  EXPECT_EQ(statusText(404, ""), "404 Not Found");
  EXPECT_EQ(statusText(200, "Fine "), "200 Fine");
  EXPECT_EQ(statusText(599, ""), "599");
}

TEST(BasicAuthorizationTest, EncodesRfc7617) {
  EXPECT_EQ(basicAuthorization("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(basicAuthorization("", ""), "Basic Og==");
  EXPECT_EQ(basicAuthorization("ab", ""), "Basic YWI6");
  EXPECT_EQ(basicAuthorization("u", "\xc3\xa9"), "Basic dTrDqQ==");
}

TEST(UrlCredentialsTest, DecodedUserAndPassword) {
  struct Case {
    std::string url;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"https://host/x", std::nullopt},
      {"https://user:secret@host/x", std::make_pair("user", "secret")},
      {"https://user@host/x", std::make_pair("user", "")},
      {"https://us%40er:pa%3Ass%2@host/x", std::make_pair("us@er", "pa:ss%2")},
      {"https://:p@host/", std::make_pair("", "p")},
  };
  for (const auto& c : cases) {
    auto u = parseUrl(c.url);
    ASSERT_TRUE(u.ok()) << c.url;
    EXPECT_EQ(urlCredentials(*u), c.want) << c.url;
  }
}

TEST(RedactUrlTest, MasksUserInformationAndQuery) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://user:secret@host/x?a=b", "https://xxxxx@host/x?xxxxx"},
      {"https://user@host:8443/x", "https://xxxxx@host:8443/x"},
      {"https://host/x?u=a@b", "https://host/x?xxxxx"},
      {"https://host/doc.pdf?X-Amz-Signature=abc#p=2", "https://host/doc.pdf?xxxxx"},
      {"https://host/doc.pdf#token=abc", "https://host/doc.pdf#xxxxx"},
      {"https://a:b@host?sig=1", "https://xxxxx@host?xxxxx"},
      // A password holding "/", "?" or "#" unescaped: masked to the last "@".
      {"http://dave:pa/ss@host", "http://xxxxx@host"},
      {"http://eve:pw?x@host", "http://xxxxx@host"},
      {"http://mal:p#w@host/x", "http://xxxxx@host/x"},
      {"http://u:p@x/y@host/z", "http://xxxxx@host/z"},
      // An "@" past a plain host (and port) is no user information.
      {"https://host:8443/x@y", "https://host:8443/x@y"},
      {"http://[::1]:80/a@b?c", "http://[::1]:80/a@b?xxxxx"},
      {"http://host/plain", "http://host/plain"},
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.url), c.want) << c.url;
}

TEST(WsErrorsTest, CarryTheirDetails) {
  base::Error closed = wsCloseError(4000, "replaced");
  ASSERT_NE(closed.As<WsCloseDetail>(), nullptr);
  EXPECT_EQ(closed.As<WsCloseDetail>()->code, 4000);
  EXPECT_EQ(closed.As<WsCloseDetail>()->reason, "replaced");
  EXPECT_EQ(closed.Message(), "websocket closed with status 4000 \"replaced\"");

  base::Error big = base::Error::Wrap("read", wsReadLimitError(32768));
  ASSERT_NE(big.As<WsCloseDetail>(), nullptr);
  EXPECT_EQ(big.As<WsCloseDetail>()->code, 1009);

  base::Error declined = base::Error::Wrap("dial", wsDeclinedError(401));
  ASSERT_NE(declined.As<HttpStatusDetail>(), nullptr);
  EXPECT_EQ(declined.As<HttpStatusDetail>()->status, 401);
}

TEST(WsCodeTest, OnlyCodesThatMayTravel) {
  for (int code : {1000, 1001, 1007, 1009, 1011, 3000, 4000, 4001, 4999}) {
    EXPECT_TRUE(wsCodeCanTravel(code)) << code;
  }
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000}) {
    EXPECT_FALSE(wsCodeCanTravel(code)) << code;
  }
}

}  // namespace
}  // namespace qb::transport
