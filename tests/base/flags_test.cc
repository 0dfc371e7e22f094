/*
 * Checks a command line parser that fills variables registered by name and hands back the
 * arguments it did not take. Parse reports success, help or an error, and its text goes to a
 * callback that the fixture collects into a string. The tables cover accepted spellings, the usage
 * listing and the messages for bad input.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace qb::base {
namespace {

// Registers the three flags and keeps the pointers through which their values are read after
// Parse. The output callback captures this, so a Fixture must stay where it was built and not be
// copied or moved.
struct Fixture {
  FlagSet fs{"tray"};
  std::string output;
  std::string* config;
  std::string* server;
  bool* autostart;
  Fixture() {
    fs.SetOutput([this](std::string_view s) { output += s; });
    config = fs.String("config", "/home/u/.config/quillbridge/agent.json",
                       "path to the agent config file");
    server = fs.String("server", "", "Quillbridge API base URL");
    autostart = fs.Bool("autostart", false, "launched at login");
  }
};

TEST(FlagSetTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string config, server;
    bool autostart;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-config", "a.json"}, "a.json", "", false, {}},
      {{"--config=b.json"}, "b.json", "", false, {}},
      {{"-config="}, "", "", false, {}},
      {{"-autostart", "-server", "http://x/"},
       "/home/u/.config/quillbridge/agent.json",
       "http://x/",
       true,
       {}},
      {{"-autostart=false", "leftover", "-server", "y"},
       "/home/u/.config/quillbridge/agent.json",
       "",
       false,
       {"leftover", "-server", "y"}},
      {{"--", "-server", "y"},
       "/home/u/.config/quillbridge/agent.json",
       "",
       false,
       {"-server", "y"}},
      {{"-", "x"}, "/home/u/.config/quillbridge/agent.json", "", false, {"-", "x"}},
  };
  for (const auto& c : cases) {
    // A fresh set for each row, so values and output do not carry over.
    Fixture f;
    ASSERT_EQ(f.fs.Parse(c.args), FlagSet::Outcome::kOk) << f.output;
    EXPECT_EQ(*f.config, c.config);
    EXPECT_EQ(*f.server, c.server);
    EXPECT_EQ(*f.autostart, c.autostart);
    EXPECT_EQ(f.fs.Args(), c.rest);
    EXPECT_EQ(f.output, "");
  }
}

TEST(FlagSetTest, ListingNamesFlagsInOrderWithTypesAndDefaults) {
  Fixture f;
  // The order is by name, not by registration: autostart was added last and is listed first.
  EXPECT_EQ(f.fs.Usage(),
            "Usage of tray:\n"
            "  -autostart\n"
            "    \tlaunched at login\n"
            "  -config string\n"
            "    \tpath to the agent config file (default "
            "\"/home/u/.config/quillbridge/agent.json\")\n"
            "  -server string\n"
            "    \tQuillbridge API base URL\n");
}

TEST(FlagSetTest, HelpAndErrors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, FlagSet::Outcome::kHelp, "Usage of tray:"},
      {{"--help"}, FlagSet::Outcome::kHelp, "Usage of tray:"},
      {{"-bogus"}, FlagSet::Outcome::kError, "flag provided but not defined: -bogus"},
      {{"-server"}, FlagSet::Outcome::kError, "flag needs an argument: -server"},
      {{"-autostart=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -autostart: parse error"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.fs.Parse(c.args), c.want);
    // The specific message comes first, and the usage text follows it for errors as well as for
    // help.
    EXPECT_EQ(f.output.substr(0, f.output.find('\n')), c.firstLine);
    EXPECT_NE(f.output.find("Usage of tray:\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace qb::base
