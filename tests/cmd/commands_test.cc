/*
 * Drives enroll and run through the program's own entry point, with a local test service as the
 * server and a temporary folder for the files. Successful enrollments are checked from three
 * sides: the printed text, the request the service received and the config read back from disk.
 * The failure tests compare the error text and, where a file was already there, check that it was
 * left alone. Tests that need standard input build their own Streams instead of using the shared
 * run helper.
 */
#include <gtest/gtest.h>

#include "agent/config.h"
#include "base/file.h"
#include "cmd/qbagent/app.h"
#include "support/run_main.h"
#include "support/temp_dir.h"
#include "support/test_service.h"

namespace qb::cmd {
namespace {

// The family each build enrolls with.
#ifdef _WIN32
constexpr const char* kWantOSFamily = "windows";
#else
// Every build that is not for Windows is expected to report this family.
constexpr const char* kWantOSFamily = "linux";
#endif

using Outcome = qb::testing::MainOutcome;
constexpr auto run = qb::testing::RunMain;

TEST(EnrollTest, WritesConfigKeepingTheServerAsTyped) {
  qb::testing::TestService svc;
  qb::testing::TempDir tmp;
  std::string path = base::JoinPath(tmp.Join("nested"), "agent.json");
  // The trailing slash is deliberate: the request must still go to /v1/agent/enroll without a
  // doubled slash, while the saved config keeps the address as typed.
  Outcome r = run({"enroll", "-server", svc.BaseURL() + "/", "-token", "qbe_t1", "-config", path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("enrolled as ") + qb::testing::TestService::kDeviceId +
                       "; config written to " + path + "\nstart the agent with: qbagent run\n");
  auto req = svc.WaitForRequest();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/v1/agent/enroll");
  EXPECT_NE(
      req->body.find(std::string(R"("os":{"family":")") + kWantOSFamily + R"(","version":""})"),
      std::string::npos);
  auto cfg = agent::LoadConfig(path);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->ServerURL, svc.BaseURL() + "/");
  EXPECT_EQ(cfg->DeviceToken, qb::testing::TestService::kDeviceToken);
}

TEST(EnrollTest, RefusalsAndFailures) {
  qb::testing::TempDir tmp;
  std::string enrolled = tmp.Join("enrolled.json");
  // SaveConfig and WriteFile return an Error that converts to true on failure, so ASSERT_FALSE
  // here means the write worked.
  ASSERT_FALSE(agent::SaveConfig(enrolled, {"http://127.0.0.1:1", "tok", "d"}));
  std::string partial = tmp.Join("partial.json");
  // Has a server but no device token, which sets it apart from a finished enrollment.
  ASSERT_FALSE(base::WriteFile(partial, R"({"server_url":"http://x"})", 0600));
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      {{"enroll", "-config", tmp.Join("a.json")}, "qbagent: -token is required\n"},
      {{"enroll", "-token", "t", "-config="},
       "qbagent: could not resolve a config path; pass -config\n"},
      // Refused before any request: the server does not exist.
      {{"enroll", "-token", "t", "-config", enrolled, "-server", "http://127.0.0.1:1"},
       "qbagent: " + enrolled + " already holds an enrollment; remove it to re-enroll\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.wantErr);
  }
  // An incomplete file does not count as an enrollment; the failed call is
  // wrapped and leaves the file as it was.
  Outcome failed =
      run({"enroll", "-token", "t", "-config", partial, "-server", "http://127.0.0.1:1"});
  EXPECT_EQ(failed.status, 1);
  // Getting as far as the "enroll: " prefix shows that the existing file did not block the
  // attempt; the rest of the message describes the failed call and is not compared.
  EXPECT_EQ(failed.err.rfind("qbagent: enroll: ", 0), 0u) << failed.err;
  auto kept = base::ReadFile(partial);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(*kept, R"({"server_url":"http://x"})");
}

TEST(EnrollTest, FileWithoutADeviceTokenIsEnrolledOver) {
  qb::testing::TestService svc;
  qb::testing::TempDir tmp;
  std::string path = tmp.Join("agent.json");
  // The old server and device ID are there to show that both are replaced, not merged with the new
  // enrollment.
  ASSERT_FALSE(
      base::WriteFile(path, R"({"server_url":"http://old.example","device_id":"old"})", 0600));
  Outcome r = run({"enroll", "-server", svc.BaseURL(), "-token", "qbe_t1", "-config", path});
  ASSERT_EQ(r.status, 0) << r.err;
  auto cfg = agent::LoadConfig(path);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->ServerURL, svc.BaseURL());
  EXPECT_EQ(cfg->DeviceToken, qb::testing::TestService::kDeviceToken);
  EXPECT_EQ(cfg->DeviceID, qb::testing::TestService::kDeviceId);
}

// The token off the command line: from a file or standard input, with the
// line's end stripped, and never echoed.
TEST(EnrollTest, TokenFromAFileOrStandardInput) {
  qb::testing::TestService svc;
  qb::testing::TempDir tmp;
  std::string tokenFile = tmp.Join("token");
  // A Windows line ending, so that stripping only the \n would leave a \r in the token sent.
  ASSERT_FALSE(base::WriteFile(tokenFile, "qbe_t1\r\n", 0600));
  struct Case {
    std::vector<std::string> flags;
    std::string stdinText;
  } cases[] = {
      {{"-token-file", tokenFile}, ""},
      {{"-token", "-"}, "qbe_t1\n"},
      {{"-token", "-"}, "  qbe_t1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each round needs a fresh config path, because the enrollment saved by one round would make
    // the next refuse to run.
    std::string path = tmp.Join("agent" + std::to_string(n++) + ".json");
    std::vector<std::string> args = {"enroll", "-server", svc.BaseURL(), "-config", path};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // The stream callbacks append to r by reference, so it is declared before them and filled
    // while Main runs.
    Outcome r{};
    Streams io{[&](std::string_view s) { r.out += s; }, [&](std::string_view s) { r.err += s; },
               [&] { return base::Result<std::string>(c.stdinText); }};
    r.status = Main(args, io);
    ASSERT_EQ(r.status, 0) << r.err;
    // Both streams are searched together, so the token may appear in neither.
    EXPECT_EQ((r.out + r.err).find("qbe_t1"), std::string::npos);
    auto req = svc.WaitForRequest();
    ASSERT_TRUE(req);
    // The closing quote right after qbe_t1 proves that nothing trails the token, and the opening
    // one that the leading spaces of the last case are gone.
    EXPECT_NE(req->body.find(R"("token":"qbe_t1")"), std::string::npos) << req->body;
    EXPECT_TRUE(agent::LoadConfig(path).ok());
  }
}

TEST(EnrollTest, TokenInputRefusals) {
  qb::testing::TempDir tmp;
  std::string empty = tmp.Join("empty");
  // Only a line ending, so the token is empty once stripped, which has to be reported as missing
  // rather than sent.
  ASSERT_FALSE(base::WriteFile(empty, "\n", 0600));
  std::string secret = tmp.Join("secret");
  ASSERT_FALSE(base::WriteFile(secret, "qbe_s3cret", 0600));
  std::string config = tmp.Join("a.json");
  struct Case {
    std::vector<std::string> args;
    std::string wantErr;
  } cases[] = {
      {{"enroll", "-token", "t", "-token-file", secret, "-config", config},
       "qbagent: pass -token or -token-file, not both\n"},
      {{"enroll", "-token-file", empty, "-config", config},
       "qbagent: -token-file " + empty + " holds no token\n"},
      {{"enroll", "-token", "-", "-config", config},
       "qbagent: -token -: no token on standard input\n"},
  };
  for (const auto& c : cases) {
    Outcome r{};
    // Standard input holds just a line ending in every case, though only the "-token -" case is
    // expected to complain about it.
    Streams io{[&](std::string_view s) { r.out += s; }, [&](std::string_view s) { r.err += s; },
               [] { return base::Result<std::string>(std::string("\r\n")); }};
    r.status = Main(c.args, io);
    EXPECT_EQ(r.status, 1);
    // Comparing the whole text also shows that the content of the secret file does not leak into
    // the message.
    EXPECT_EQ(r.err, c.wantErr);
  }
  Outcome missing = run({"enroll", "-token-file", tmp.Join("none"), "-config", config});
  EXPECT_EQ(missing.status, 1);
  // Only the prefix is fixed, since the path and the system's reason follow it.
  EXPECT_EQ(missing.err.rfind("qbagent: read -token-file: open ", 0), 0u) << missing.err;
}

TEST(RunTest, NeedsAValidConfig) {
  qb::testing::TempDir tmp;
  Outcome r = run({"run", "-config", tmp.Join("missing.json")});
  EXPECT_EQ(r.status, 1);
  // The message has to name the command that creates the config, then give the cause of the failed
  // open.
  EXPECT_EQ(r.err.rfind("qbagent: load config (run 'qbagent enroll' first): open ", 0), 0u)
      << r.err;
}

}  // namespace
}  // namespace qb::cmd
