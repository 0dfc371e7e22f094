// The enrollment page over real loopback HTTP, with the service's enroll call
// answered by a scripted client.
#include "tray/enroll.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <regex>
#include <thread>

#include "agent/config.h"
#include "base/file.h"
#include "base/json.h"
#include "support/chan_take.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "tray/http_fetch.h"
#include "tray/redirect_file.h"
#include "update/fake_http.h"

namespace qb::tray {
namespace {

// The family each build enrolls with.
#ifdef _WIN32
constexpr const char* kWantOSFamily = "windows";
#else
constexpr const char* kWantOSFamily = "linux";
#endif

using qb::testing::Fetch;
using qb::testing::FetchResult;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The default headers of post(). Tests that need more, such as an Origin, copy this list and
// append to it.
const Headers kForm = {{"Content-Type", "application/x-www-form-urlencoded"}};
// The service's answer to an accepted token. Tests look for its two values again in the saved
// config, as DeviceToken and DeviceID.
const std::string kEnrolled = R"({"device_token":"qbd_secret","device":{"id":"dev_42"}})";

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

// Gives each test a running page server at `url` and a service scripted to accept. The latest
// Reply answers every following call, so a test overrides the success with one more Reply before
// it posts.
class EnrollTest : public ::testing::Test {
 protected:
  qb::testing::TempDir dir;
  std::shared_ptr<qb::testing::FakeHttpClient> service =
      std::make_shared<qb::testing::FakeHttpClient>();
  Enroller enroller;
  std::string url;

  void SetUp() override {
    // The two trailing slashes are deliberate: the enroll request must drop them, while the saved
    // config must keep them.
    enroller.ServerURL = "https://api.example//";
    enroller.ConfigPath = dir.Join("cfg/agent.json");
    enroller.Version = "v0.1.10";
    enroller.Hostname = "desk-7";
    enroller.SetHttpClientForTesting(service);
    service->Reply(200, "200 OK", kEnrolled);
    auto started = enroller.Start(base::Context::Background());
    ASSERT_TRUE(started.ok()) << started.error().Message();
    url = *started;
  }

  // Posts to the current `url`, so a test that restarts the server has to assign the new address
  // first. A failed connection is recorded as a test failure and yields status 0 with an empty
  // body, which lets callers read the result without checking it.
  FetchResult post(const std::string& body, Headers headers = kForm) {
    auto r = Fetch("POST", url, headers, body);
    EXPECT_TRUE(r);
    return r ? *r : FetchResult{};
  }
};

TEST_F(EnrollTest, AddressAndRestart) {
  std::smatch m;
  // regex_match has to cover the whole address, so nothing may follow the 32 lowercase hex digits.
  ASSERT_TRUE(
      std::regex_match(url, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/enroll-[0-9a-f]{32})")))
      << url;
  auto again = enroller.Start(base::Context::Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, url) << "a running server keeps its address";
  // Taken before the restart, to compare with the queue of the next start.
  auto firstDone = enroller.Done();

  enroller.Stop();
  EXPECT_FALSE(Fetch("GET", url)) << "the stopped server no longer answers";
  auto next = enroller.Start(base::Context::Background());
  ASSERT_TRUE(next.ok());
  EXPECT_NE(*next, url);
  // The port alone could make the two addresses differ, so the part from "/enroll-" on is compared
  // by itself.
  EXPECT_NE(next->substr(next.value().find("/enroll-")), url.substr(url.find("/enroll-")))
      << "a new path every start";
  EXPECT_NE(enroller.Done(), firstDone) << "a new hand-over queue every start";
}

TEST_F(EnrollTest, RoutesAndMethods) {
  std::string base = url.substr(0, url.find("/enroll-"));
  std::string wrongDigit = url;
  // Changes only the last hex digit, so a path ending in "a" now ends in "0" and one ending in "0"
  // ends in "1". The result has the right shape and length but is not the page's path.
  wrongDigit.back() = wrongDigit.back() == '0' ? '1' : '0';
  // The path has to match exactly: the root, a wrong digit, a trailing slash and one extra
  // character all get the same 404.
  for (const std::string& other : {base + "/", wrongDigit, url + "/", url + "x"}) {
    auto r = Fetch("GET", other);
    ASSERT_TRUE(r) << other;
    EXPECT_EQ(r->status, 404) << other;
    EXPECT_EQ(r->body, "404 page not found\n");
  }
  // Method names are case-sensitive, so "get" is refused like PUT. An answer to HEAD carries no
  // body, which is why the text is compared for the others only.
  for (const char* method : {"HEAD", "PUT", "DELETE", "get"}) {
    auto r = Fetch(method, url);
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->status, 405) << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r->body, "method not allowed\n");
    }
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // A query does not stop the path from matching, but a token in the query of a GET is not filled
  // into the form: the field below is still empty.
  auto page = Fetch("GET", url + "?token=x");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(contains(page->body, "<title>Enroll — Quillbridge Agent</title>"));
  EXPECT_TRUE(contains(page->body, "Enroll this device</h1>"));
  EXPECT_TRUE(contains(page->body, R"(name="token" value="")"));
  EXPECT_TRUE(contains(page->body, R"(placeholder="qbe_...")"));
  EXPECT_TRUE(contains(page->body, "autofocus"));
  EXPECT_TRUE(contains(page->body, R"(<form method="post">)"));
  EXPECT_FALSE(contains(page->body, "box error"));
  EXPECT_TRUE(service->Requests().empty());
}

TEST_F(EnrollTest, OriginCheck) {
  std::string host = url.substr(7, url.find("/enroll-") - 7);
  // Every served post makes its call; a refused token leaves the page open.
  service->Reply(400, "400 Bad Request",
                 R"({"error":{"code":"invalid_enrollment_token","message":"token used"}})");
  // An Origin header has to equal the page's own origin. The name localhost with the right port is
  // refused, and so is the literal "null", while a request without the header is served.
  struct Case {
    Headers extra;
    int status;
  } cases[] = {
      {{{"Origin", "https://evil.example"}}, 403},
      {{{"Origin", "http://localhost:" + host.substr(host.find(':') + 1)}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", "http://" + host}}, 200},
      {{}, 200},
  };
  for (auto& c : cases) {
    Headers h = kForm;
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    // Calls add up over the cases, so each case is judged by the difference it makes.
    size_t before = service->Requests().size();
    FetchResult r = post("token=qbe_x", h);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(r.body, "forbidden\n");
      EXPECT_EQ(service->Requests().size(), before) << "no enroll call";
    } else {
      EXPECT_EQ(service->Requests().size(), before + 1);
    }
  }
}

TEST_F(EnrollTest, OversizedHeadersGetA431) {
  // FetchRaw sends the whole request before it reads. A server that closed on the 64 KiB value too
  // early could make the send fail or the answer get lost, and Fetch would then return nothing.
  auto r = Fetch("GET", url, {{"X-Padding", std::string(64 * 1024, 'a')}});
  ASSERT_TRUE(r) << "the page server closed without an answer";
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->body, "Request Header Fields Too Large\n");
  // The server keeps serving.
  auto page = Fetch("GET", url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
}

TEST_F(EnrollTest, BlankTokenMakesNoCall) {
  // In form encoding "+" is a space and "%09" a tab, so the second body holds nothing but white
  // space. A missing field and an empty body count as blank too.
  for (const char* body : {"token=", "token=+++%09", "other=1", ""}) {
    FetchResult r = post(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, R"(role="alert">Paste an enrollment token first.</p>)")) << body;
  }
  EXPECT_TRUE(service->Requests().empty());
}

TEST_F(EnrollTest, SuccessSavesAndHandsOver) {
  // Decodes to " qbe_tok! " with a space at each end; the service must receive "qbe_tok!",
  // trimmed.
  FetchResult r = post("token=+qbe_tok%21+");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(contains(r.body, "Device enrolled</h1>"));
  EXPECT_TRUE(
      contains(r.body, "This computer is now connected as <strong>dev_42</strong> (desk-7)."));
  EXPECT_TRUE(contains(r.body,
                       "You can close this tab — the Quillbridge tray icon is now connected "
                       "and this page has shut down."));
  EXPECT_FALSE(contains(r.body, "<form"));

  auto reqs = service->Requests();
  // Has to be an ASSERT, because reqs[0] is read next.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].url, "https://api.example/v1/agent/enroll") << "trailing slashes dropped";
  auto body = base::ParseJSON(reqs[0].body.value_or(""));
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["token"], "qbe_tok!");
  EXPECT_EQ((*body)["hostname"], "desk-7");
  EXPECT_EQ((*body)["os"]["family"], kWantOSFamily);
  EXPECT_EQ((*body)["os"]["version"], "");

  auto saved = agent::LoadConfig(enroller.ConfigPath);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(saved->ServerURL, "https://api.example//") << "saved as configured";
  EXPECT_EQ(saved->DeviceToken, "qbd_secret");
  EXPECT_EQ(saved->DeviceID, "dev_42");

  auto handed = testing::TakeQueued(*enroller.Done());
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->DeviceToken, "qbd_secret");
}

// Writes its requests by hand through FetchRaw, because Fetch always adds the one correct Host
// header.
TEST_F(EnrollTest, OnlyItsOwnAddressIsAnswered) {
  auto [port, path] = qb::testing::splitLoopbackURL(url);
  std::string own = "127.0.0.1:" + std::to_string(port);
  // Any port but the page's own will do. The highest port, 65535, has no successor, so 1024 stands
  // in there.
  std::string otherPort = "127.0.0.1:" + std::to_string(port == 65535 ? 1024 : port + 1);
  std::string p = std::to_string(port);
  // One Host that differs from the page's address and port gets 421, even by a trailing dot or a
  // left-out port. No Host or two of them get 400, even when one of the two is right.
  struct Case {
    std::string hostLines;  // as sent, each ending in CRLF
    int status;
    // HTTP/1.0 does not require a Host header, but a request without one is refused here in that
    // version too.
    std::string version = "HTTP/1.1";
    std::string target;  // the page's path when empty
  } cases[] = {
      {"Host: evil.example:" + p + "\r\n", 421},  // a rebound name
      {"Host: localhost:" + p + "\r\n", 421},
      {"Host: " + otherPort + "\r\n", 421},
      {"Host: 127.0.0.1\r\n", 421},
      {"Host: 127.0.0.1:" + p + ".\r\n", 421},
      {"Host: \r\n", 421},
      {"Host: evil.example:" + p + "\r\n", 421, "HTTP/1.1", "/"},  // before any route
      {"", 400},
      {"", 400, "HTTP/1.0"},
      {"Host: " + own + "\r\nHost: evil.example:" + p + "\r\n", 400},
      {"Host: " + own + "\r\n", 200},
  };
  const std::string form = "token=qbe_x";
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "POST"}) {
      // FetchRaw reads until the server closes, so every request asks for that with "Connection:
      // close".
      std::string req = method + " " + (c.target.empty() ? path : c.target) + " " + c.version +
                        "\r\n" + c.hostLines + "Connection: close\r\n";
      if (method == "POST") {
        req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form;
      } else {
        req += "\r\n";
      }
      size_t calls = service->Requests().size();
      auto r = qb::testing::FetchRaw(port, req);
      ASSERT_TRUE(r) << method << " " << c.hostLines;
      EXPECT_EQ(r->status, c.status) << method << " " << c.hostLines;
      if (c.status == 200) continue;
      EXPECT_EQ(r->body,
                c.status == 421 ? "misdirected request\n" : "missing or repeated Host header\n")
          << c.hostLines;
      EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(service->Requests().size(), calls) << "no enroll call";
    }
  }
  // The one accepted Host is tried with GET and POST, and only the POST reaches the service.
  EXPECT_EQ(service->Requests().size(), 1u) << "only the post to its own address was served";
}

TEST_F(EnrollTest, OneEnrollmentPerPage) {
  // A refused token leaves the page open for another.
  service->Reply(400, "400 Bad Request",
                 R"({"error":{"code":"invalid_enrollment_token","message":"token used"}})");
  EXPECT_TRUE(contains(post("token=qbe_used").body, "Enrollment failed: token used"));
  service->Reply(200, "200 OK", kEnrolled);
  EXPECT_TRUE(contains(post("token=qbe_good").body, "Device enrolled</h1>"));
  // Empties the queue, so the last check of this test can show that no second config was handed
  // over.
  ASSERT_TRUE(testing::TakeQueued(*enroller.Done()));

  // Later tokens would move the machine to another device; none is sent on.
  service->Reply(200, "200 OK", R"({"device_token":"qbd_other","device":{"id":"dev_99"}})");
  // The blank token gets the same message as a real one: having enrolled already takes precedence
  // over the request to paste a token.
  for (const char* body : {"token=qbe_again", "token="}) {
    FetchResult r = post(body);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(contains(r.body, R"(role="alert">)" + std::string(kAlreadyEnrolled) + "</p>"))
        << r.body;
    EXPECT_FALSE(contains(r.body, "Device enrolled"));
  }
  // One call for the refused token and one for the good one; the two later posts added none.
  EXPECT_EQ(service->Requests().size(), 2u);
  auto saved = agent::LoadConfig(enroller.ConfigPath);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->DeviceID, "dev_42");
  EXPECT_FALSE(testing::TakeQueued(*enroller.Done()));
}

TEST_F(EnrollTest, TokensPostedTogetherEnrollOnce) {
  // Repeated because the outcome depends on how the threads interleave.
  for (int round = 0; round < 5; ++round) {
    size_t calls = service->Requests().size();
    service->Hold();  // the first call waits until all the posts are in
    // Sized before the threads start, so each thread writes only its own element and the vector
    // never moves.
    std::vector<FetchResult> pages(8);
    std::vector<std::thread> posts;
    for (size_t i = 0; i < pages.size(); ++i) {
      // `i` is captured by value, since the loop goes on changing it while the threads run.
      posts.emplace_back([&, i] { pages[i] = post("token=qbe_" + std::to_string(i)); });
    }
    // Returns once this round's call has reached the service, where Hold keeps it unanswered until
    // Release.
    ASSERT_TRUE(service->WaitForRequests(calls + 1));
    service->Release();
    for (auto& t : posts) t.join();
    int enrolled = 0, refused = 0;
    for (const auto& r : pages) {
      // Each match adds 1, so the eight pages must split into 1 enrolled and 7 refused.
      enrolled += contains(r.body, "Device enrolled</h1>");
      refused += contains(r.body, std::string(kAlreadyEnrolled));
    }
    EXPECT_EQ(enrolled, 1) << "round " << round;
    EXPECT_EQ(refused, 7) << "round " << round;
    EXPECT_EQ(service->Requests().size(), calls + 1) << "round " << round;
    // A new page takes a new enrollment.
    enroller.Stop();
    auto next = enroller.Start(base::Context::Background());
    ASSERT_TRUE(next.ok());
    url = *next;
  }
}

TEST_F(EnrollTest, TokenFromTheQueryCounts) {
  // Sends no form type and an empty body, so the query is the only place the token can come from.
  auto r = Fetch("POST", url + "?token=qbe_q");
  ASSERT_TRUE(r);
  EXPECT_TRUE(contains(r->body, "Device enrolled"));
  ASSERT_EQ(service->Requests().size(), 1u);
  EXPECT_TRUE(contains(service->Requests()[0].body.value_or(""), "\"qbe_q\""));
}

TEST_F(EnrollTest, FailedEnrollKeepsTheTokenEscaped) {
  service->Reply(400, "400 Bad Request",
                 R"({"error":{"code":"invalid_enrollment_token","message":"token <used>"}})");
  // Decodes to a token with a quote, a script tag and a space at each end. The page must show it
  // trimmed and escaped, so that it stays inside the value attribute.
  FetchResult r = post("token=%20qbe_%22%3E%3Cscript%3E%20");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(
      contains(r.body, "Enrollment failed: token &lt;used&gt; (invalid_enrollment_token)</p>"));
  EXPECT_TRUE(contains(r.body, R"(name="token" value="qbe_&#34;&gt;&lt;script&gt;")"));
  EXPECT_FALSE(contains(r.body, "<script>"));
  EXPECT_FALSE(agent::LoadConfig(enroller.ConfigPath).ok());
  EXPECT_FALSE(testing::TakeQueued(*enroller.Done()));
}

TEST_F(EnrollTest, SaveFailureAsksForANewToken) {
  // WriteFile returns an error that is true on failure. With a plain file named "blocker" in
  // place, no config can be written to a path beneath it.
  ASSERT_FALSE(base::WriteFile(dir.Join("blocker"), "x", 0600));
  // Set after the server has started, which works because the path is read when the config is
  // saved.
  enroller.ConfigPath = dir.Join("blocker/agent.json");
  FetchResult r = post("token=qbe_tok");
  EXPECT_TRUE(contains(r.body, "Could not save the device credential: ")) << r.body;
  // The service has already accepted this token, so it is not offered again, unlike the one from a
  // refused enrollment.
  EXPECT_TRUE(contains(r.body, R"(name="token" value="")"));
  EXPECT_FALSE(testing::TakeQueued(*enroller.Done()));
}

TEST_F(EnrollTest, StoppingRightAfterTheHandOverStillSendsThePage) {
  for (int i = 0; i < 20; ++i) {
    // Fetched before the post, because every start brings a new queue.
    auto done = enroller.Done();
    std::thread tray([&] {
      // What the tray does: stop the server the moment the config arrives.
      if (done->Receive(
              base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)))) {
        // Runs while the server may still be sending the answer to the post below, so Stop has to
        // let that answer finish.
        enroller.Stop();
      }
    });
    FetchResult r = post("token=qbe_tok");
    tray.join();
    ASSERT_EQ(r.status, 200) << "round " << i;
    // FetchRaw does not compare the body with its Content-Length, so a shortened page would pass
    // unnoticed without a look at the closing tag.
    ASSERT_TRUE(contains(r.body, "</html>")) << "round " << i << ": the page was cut short";
    auto next = enroller.Start(base::Context::Background());
    ASSERT_TRUE(next.ok());
    url = *next;
  }
}

TEST(LocalServerTest, APathThatCannotBeDrawnLeavesNothingListening) {
  std::string listenedAt;
  auto srv = LocalServer::Start(
      [&](const std::string& addr) -> base::Result<std::string> {
        listenedAt = addr;  // the listener is up before the path exists
        return base::Error::New("no entropy");
      },
      [](const ServerRequest&) { return textError(200, "ok"); }, base::Context::Background());
  ASSERT_FALSE(srv.ok());
  EXPECT_EQ(srv.error().Message(), "no entropy");
  // Without an address the fetch below would return nothing for the wrong reason, and the test
  // would prove nothing.
  ASSERT_FALSE(listenedAt.empty());
  EXPECT_FALSE(Fetch("GET", "http://" + listenedAt + "/"));
}

TEST(RedirectFileTest, FileURLs) {
  // Covers a plain path, reserved characters, a drive letter and a network share. Escaping works
  // on UTF-8 bytes, so the two bytes C3 AB become "%C3%AB", and the share's server name becomes
  // the URL's host.
  struct Case {
    std::string path, url;
  } cases[] = {
      {"/run/user/1000/qbagent-Ab1x_Z/enroll.html",
       "file:///run/user/1000/qbagent-Ab1x_Z/enroll.html"},
      {"/tmp/a b%#?+&\"/enroll.html", "file:///tmp/a%20b%25%23%3F%2B%26%22/enroll.html"},
      {"C:\\Users\\Zo\xC3\xAB\\Temp\\enroll.html", "file:///C:/Users/Zo%C3%AB/Temp/enroll.html"},
      {"\\\\srv\\home\\enroll.html", "file://srv/home/enroll.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(fileURL(c.path), c.url) << c.path;
}

TEST(RedirectFileTest, PrivateFileThatLeadsOnAndGoes) {
  qb::testing::TempDir runtime;
  const std::string page = "http://127.0.0.1:4242/enroll-0123456789abcdef0123456789abcdef";
#ifndef _WIN32
  // Under $XDG_RUNTIME_DIR when it is usable, in the temporary folder when not.
  auto saved = base::Getenv("XDG_RUNTIME_DIR");
  // Puts the variable back in its destructor, so that happens even when an ASSERT leaves the test
  // early. An empty `v` means it was not set before, and it is unset again.
  struct Restore {
    std::optional<std::string> v;
    ~Restore() {
      if (v) {
        qb::testing::SetEnv("XDG_RUNTIME_DIR", *v);
      } else {
        qb::testing::UnsetEnv("XDG_RUNTIME_DIR");
      }
    }
  } restore{saved};
  struct Case {
    std::string runtimeDir, parent;
  } cases[] = {
      {runtime.path(), runtime.path()},
      {runtime.Join("missing"), base::TempDir()},
  };
#else
  struct Case {
    std::string runtimeDir, parent;
  } cases[] = {{"", base::TempDir()}};
#endif
  for (const auto& c : cases) {
#ifndef _WIN32
    qb::testing::SetEnv("XDG_RUNTIME_DIR", c.runtimeDir);
#endif
    auto file = RedirectFile::Create(page);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    std::string path = (*file)->Path();
    std::string dir = base::DirName(path);
    // The file sits in a folder of its own, directly under the expected parent.
    EXPECT_EQ(base::DirName(dir), c.parent);
    EXPECT_EQ(path.substr(path.size() - 5), ".html");
    EXPECT_EQ((*file)->URL(), fileURL(path));
    auto text = base::ReadFile(path);
    ASSERT_TRUE(text.ok());
    // The page leads on in three ways: a refresh tag, a link and a script.
    EXPECT_TRUE(contains(*text, R"(<meta http-equiv="refresh" content="0;url=)" + page + "\">"));
    EXPECT_TRUE(contains(*text, R"(href=")" + page + "\""));
    EXPECT_TRUE(contains(*text, "location.replace("));
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // lstat does not follow links, so a symbolic link in place of the folder would fail the next
    // check.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif
    // Destroys the RedirectFile, which removes both the file and its folder.
    file->reset();
    EXPECT_FALSE(base::FileSize(path)) << "the file is removed";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(dir))) << "and its folder";
  }
}

TEST(EnrollPageTest, HostnameInParenthesesOnlyWhenKnown) {
  std::string with = renderPage(pageData{.Enrolled = true, .DeviceID = "d<1>", .Hostname = "h&1"});
  EXPECT_TRUE(contains(with, "connected as <strong>d&lt;1&gt;</strong> (h&amp;1).</p>"));
  std::string without = renderPage(pageData{.Enrolled = true, .DeviceID = "d1"});
  EXPECT_TRUE(contains(without, "connected as <strong>d1</strong>.</p>"));
  // Quotes are escaped as well as angle brackets, since the token is placed inside a quoted
  // attribute.
  std::string form = renderPage(pageData{.Error = "it's \"bad\"", .Token = "'x'"});
  EXPECT_TRUE(contains(form, "it&#39;s &#34;bad&#34;"));
  EXPECT_TRUE(contains(form, R"(value="&#39;x&#39;")"));
}

}  // namespace
}  // namespace qb::tray
