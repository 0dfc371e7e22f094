/*
 * Checks how the per-user config and cache folders are derived from environment variables, with
 * one table for Windows and another for other systems. Each case sets its variables, calls the
 * resolver and compares either the folder or the error text. The environment belongs to the whole
 * process, so the test records the variables before the first case and restores them after the
 * last.
 */
#include "base/user_dirs.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "support/env.h"

namespace qb::base {
namespace {

struct Case {
  std::string name;
  // Unset and empty are separate inputs. The non-Windows cases expect an empty variable to count
  // as undefined: an empty XDG_CONFIG_HOME falls back to HOME, and an empty HOME is no fallback at
  // all.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;  // nullopt: unset
  std::function<Result<std::string>()> dir;
  std::string want;     // the folder, when it resolves
  // Empty means the case expects success; the loop below chooses its branch by this field, so a
  // failing case has to give its message.
  std::string wantErr;  // the reason, when it does not
};

TEST(UserDirsTest, FolderOrReasonFromTheEnvironment) {
  const std::vector<Case> cases = {
#ifdef _WIN32
      {"config",
       {{"AppData", "C:\\Users\\u\\AppData\\Roaming"}},
       UserConfigDir,
       "C:\\Users\\u\\AppData\\Roaming",
       ""},
      {"config unset", {{"AppData", std::nullopt}}, UserConfigDir, "", "%AppData% is not defined"},
      {"cache",
       {{"LocalAppData", "C:\\Users\\u\\AppData\\Local"}},
       UserCacheDir,
       "C:\\Users\\u\\AppData\\Local",
       ""},
      {"cache unset",
       {{"LocalAppData", std::nullopt}},
       UserCacheDir,
       "",
       "%LocalAppData% is not defined"},
#else
      {"xdg config",
       {{"XDG_CONFIG_HOME", "/xdg/c"}, {"HOME", "/home/u"}},
       UserConfigDir,
       "/xdg/c",
       ""},
      {"home config",
       {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
       UserConfigDir,
       "/home/u/.config",
       ""},
      {"relative config",
       {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/home/u"}},
       UserConfigDir,
       "",
       "path in $XDG_CONFIG_HOME is relative"},
      {"no config",
       {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", std::nullopt}},
       UserConfigDir,
       "",
       "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {"xdg cache",
       {{"XDG_CACHE_HOME", "/xdg/k"}, {"HOME", "/home/u"}},
       UserCacheDir,
       "/xdg/k",
       ""},
      {"home cache",
       {{"XDG_CACHE_HOME", std::nullopt}, {"HOME", "/home/u"}},
       UserCacheDir,
       "/home/u/.cache",
       ""},
      {"relative cache",
       {{"XDG_CACHE_HOME", "./k"}, {"HOME", "/home/u"}},
       UserCacheDir,
       "",
       "path in $XDG_CACHE_HOME is relative"},
      {"no cache",
       {{"XDG_CACHE_HOME", ""}, {"HOME", ""}},
       UserCacheDir,
       "",
       "neither $XDG_CACHE_HOME nor $HOME are defined"},
#endif
  };
  // Put back what the process had, for the tests that run after this one.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // Names from both platforms are saved whatever the build, which keeps this list free of
  // conditionals.
  for (const char* name :
       {"AppData", "LocalAppData", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "HOME"}) {
    saved.emplace_back(name, Getenv(name));
  }
  auto setAll = [](const auto& vars) {
    for (const auto& [name, value] : vars) {
      // A variable that was absent is removed rather than set to an empty string, so restoring
      // brings back the exact earlier state.
      if (value) {
        testing::SetEnv(name, *value);
      } else {
        testing::UnsetEnv(name);
      }
    }
  };
  for (const auto& c : cases) {
    // Nothing is reset between cases, so each one has to list the variables its resolver depends
    // on, HOME included; otherwise a value left by the case before would decide the result.
    setAll(c.env);
    auto dir = c.dir();
    if (c.wantErr.empty()) {
      ASSERT_TRUE(dir.ok()) << c.name << ": " << dir.error().Message();
      EXPECT_EQ(*dir, c.want) << c.name;
    } else {
      ASSERT_FALSE(dir.ok()) << c.name;
      EXPECT_EQ(dir.error().Message(), c.wantErr) << c.name;
    }
  }
  setAll(saved);
}

}  // namespace
}  // namespace qb::base
