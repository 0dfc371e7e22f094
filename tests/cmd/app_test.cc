/*
 * Runs the command line in-process and checks exit status, standard output and standard error for
 * the paths that need neither a server nor a config file. Usage mistakes give status 2, and
 * requested help gives 0.
 */
#include "cmd/qbagent/app.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "support/run_main.h"

namespace qb::cmd {
namespace {

using Outcome = qb::testing::MainOutcome;
constexpr auto run = qb::testing::RunMain;

TEST(AppTest, UsageTextToTheLetter) {
  EXPECT_EQ(UsageText(),
            "usage:\n"
            "  qbagent enroll -token qbe_...   enroll this machine (token from POST "
            "/v1/enrollment_tokens)\n"
            "  qbagent run                     connect and serve print jobs\n"
            "  qbagent tray                    desktop mode: agent loop + tray icon "
            "(Windows/macOS)\n"
            "  qbagent version\n");
  // Descriptions start in column 35.
  EXPECT_EQ(UsageText().find("connect") - UsageText().find("  qbagent run"), 34u);
}

TEST(AppTest, VersionIgnoresFurtherArguments) {
  Outcome r = run({"version", "--extra"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("qbagent ") + build::kVersion + "\n");
  EXPECT_EQ(r.err, "");
}

TEST(AppTest, UnknownSubcommandsPrintUsageAndExit2) {
  // Subcommands are case-sensitive, and -h in their place is an unknown subcommand rather than a
  // request for help.
  for (const char* sub : {"Run", "help", "-h", ""}) {
    Outcome r = run({sub});
    EXPECT_EQ(r.status, 2) << sub;
    EXPECT_EQ(r.err, UsageText());
    EXPECT_EQ(r.out, "");
  }
}

TEST(AppTest, FlagErrorsExit2AndHelpExits0) {
  Outcome bad = run({"run", "-bogus"});
  EXPECT_EQ(bad.status, 2);
  // rfind with position 0 can match only at the start, so this is a prefix test; the list of flags
  // that follows is left open.
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -bogus\nUsage of run:\n", 0), 0u);
  Outcome help = run({"enroll", "-help"});
  EXPECT_EQ(help.status, 0);
  // Help goes to standard error even though the status is 0.
  EXPECT_NE(help.err.find("single-use enrollment token (qbe_...)"), std::string::npos);
}

}  // namespace
}  // namespace qb::cmd
