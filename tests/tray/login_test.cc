/*
 * Exercises reading and setting the start-at-login choice against the real per-user store of the
 * platform. On Windows that is the registry, where the tests write values of several types and
 * check which of them read as off. Elsewhere it is an autostart entry plus a recorded choice, both
 * kept under a temporary folder by pointing XDG_CONFIG_HOME there before each test.
 * SetStartAtLogin gives back an error that is false on success, so ASSERT_FALSE around it means
 * that the call worked.
 */
#include "tray/login.h"

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <optional>
#include <utility>

#include "base/file.h"
#endif

namespace qb::tray {
namespace {

#ifdef _WIN32

constexpr wchar_t kKey[] = L"Software\\Quillbridge\\Agent";

class LoginTest : public ::testing::Test {
 protected:
  // The result is ignored because the key may not exist yet. Deleting before as well as after
  // keeps values left by an aborted run out of the next test.
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quillbridge"); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quillbridge"); }
  // Stores raw bytes under any type, so a test can pair a type with a size that does not fit it.
  // The size counts bytes: L"0" with its terminator is 4.
  void put(DWORD type, const void* data, DWORD size) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, L"StartAtLogin", 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
};

TEST_F(LoginTest, ReadsTheRegistryValue) {
  EXPECT_TRUE(StartAtLogin()) << "no key";
  DWORD zero = 0, two = 2;
  uint64_t qzero = 0, qfive = 5;
  put(REG_DWORD, &zero, 4);
  EXPECT_FALSE(StartAtLogin());
  put(REG_DWORD, &two, 4);
  EXPECT_TRUE(StartAtLogin());
  put(REG_SZ, L"0", 4);
  EXPECT_TRUE(StartAtLogin()) << "text is not a number";
  put(REG_QWORD, &qzero, 8);
  EXPECT_FALSE(StartAtLogin());
  put(REG_QWORD, &qfive, 8);
  EXPECT_TRUE(StartAtLogin());
  // The data is zero, so a reader that ignored the size would say off. A value that is not a
  // well-formed number falls back to on, as a missing key does.
  put(REG_DWORD, &qzero, 8);
  EXPECT_TRUE(StartAtLogin()) << "a DWORD of the wrong size";
  put(REG_BINARY, &zero, 4);
  EXPECT_TRUE(StartAtLogin());
}

TEST_F(LoginTest, WritesADword) {
  ASSERT_FALSE(SetStartAtLogin(false));
  EXPECT_FALSE(StartAtLogin());
  // Starts at 7, a value neither call writes, so the 0 read below must come from the registry.
  DWORD type = 0, value = 7, size = sizeof(value);
  ASSERT_EQ(
      RegGetValueW(HKEY_CURRENT_USER, kKey, L"StartAtLogin", RRF_RT_ANY, &type, &value, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(value, 0u);
  ASSERT_FALSE(SetStartAtLogin(true));
  EXPECT_TRUE(StartAtLogin());
  ASSERT_EQ(
      RegGetValueW(HKEY_CURRENT_USER, kKey, L"StartAtLogin", RRF_RT_ANY, &type, &value, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(value, 1u);
}

// Task Manager's Startup tab keeps its own "Disabled" for the Run value; the
// menu shows what the user set there and turning it on undoes it.
TEST_F(LoginTest, TaskManagersDisabledShowsAndIsUndoneByTurningItOn) {
  constexpr wchar_t kApproved[] =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
  auto approve = [&](BYTE first) {
    // The first byte decides: in the cases below the odd values 3 and 7 mean off, the even 2 and 6
    // mean on. The program's own value is absent here, so it reads as on and cannot hide the
    // effect.
    BYTE data[12] = {first, 0, 0, 0, 0x10, 0x20};
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kApproved, L"QuillbridgeAgent", REG_BINARY, data,
                              sizeof(data)),
              ERROR_SUCCESS);
  };
  struct Case {
    BYTE first;
    bool want;
  } cases[] = {{2, true}, {3, false}, {6, true}, {7, false}};
  for (const Case& c : cases) {
    approve(c.first);
    EXPECT_EQ(StartAtLogin(), c.want) << int(c.first);
  }
  // The loop ended with 7, so this starts from a disabled entry and must put 2 in its place.
  ASSERT_FALSE(SetStartAtLogin(true));
  EXPECT_TRUE(StartAtLogin());
  BYTE data[12] = {};
  DWORD size = sizeof(data);
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kApproved, L"QuillbridgeAgent", RRF_RT_REG_BINARY,
                         nullptr, data, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(data[0], 2);
  // This value lies outside the tree that TearDown deletes, so the test removes it itself.
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kApproved, L"QuillbridgeAgent");
}

#else

// Every per-user folder in a fresh one; the entry and the recorded choice
// where the desktop and the tray look for them.
class LoginTest : public ::testing::Test {
 protected:
  // Declared first because the initialisers of entry and choice build their paths from it.
  qb::testing::TempDir home;
  std::string entry = home.Join("config/autostart/qbagent.desktop");
  std::string choice = home.Join("config/quillbridge/start-at-login");
  // Read while the fixture is constructed, before SetUp changes the variable. An empty optional
  // stands for a variable that was not set, which TearDown restores by unsetting it.
  std::optional<std::string> savedConfigHome = base::Getenv("XDG_CONFIG_HOME");
  std::optional<std::string> savedHome = base::Getenv("HOME");
  void SetUp() override { qb::testing::SetEnv("XDG_CONFIG_HOME", home.Join("config")); }
  void TearDown() override {
    for (const auto& [name, value] :
         {std::pair{"XDG_CONFIG_HOME", savedConfigHome}, std::pair{"HOME", savedHome}}) {
      if (value) {
        qb::testing::SetEnv(name, *value);
      } else {
        qb::testing::UnsetEnv(name);
      }
    }
  }
  // Asks whether the file exists, not how long it is, so an empty entry counts as there.
  bool entryThere() { return base::FileSize(entry).has_value(); }
};

TEST_F(LoginTest, TheFirstTrayTurnsItOnAndTheChoiceStands) {
  ASSERT_FALSE(entryThere());
  // Reading has a side effect when nothing is recorded: it writes both the entry and the choice,
  // as the next checks show.
  EXPECT_TRUE(StartAtLogin()) << "never chosen: on";
  auto text = base::ReadFile(entry);
  ASSERT_TRUE(text.ok()) << "the default did not write the entry";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(n, 0);
  // readlink does not terminate the string, which is why one byte of the buffer was held back.
  self[n] = 0;
  // The leading newline ties the match to the start of a line; without it the text would also be
  // looked for inside TryExec.
  EXPECT_NE(text->find("\nExec=" + std::string(self) + " tray -autostart\n"), std::string::npos)
      << *text;
  EXPECT_NE(text->find("\nTryExec=" + std::string(self) + "\n"), std::string::npos) << *text;
  EXPECT_EQ(base::ReadFile(choice).value(), "1\n");

  ASSERT_FALSE(SetStartAtLogin(false));
  EXPECT_FALSE(entryThere());
  EXPECT_EQ(base::ReadFile(choice).value(), "0\n");
  EXPECT_FALSE(StartAtLogin());
  EXPECT_FALSE(entryThere()) << "the default came back over the user's choice";
  EXPECT_FALSE(SetStartAtLogin(false)) << "no entry to remove is no failure";

  ASSERT_FALSE(SetStartAtLogin(true));
  EXPECT_TRUE(StartAtLogin());
  // Removed by the desktop's settings (or by hand): off, and it stays off.
  ASSERT_FALSE(base::RemoveFile(entry));
  // The missing entry now means off, while at the start of the test it meant on: the difference is
  // that a choice has been recorded since.
  EXPECT_FALSE(StartAtLogin());
  EXPECT_FALSE(entryThere());
}

TEST_F(LoginTest, AnEarlierChoiceOfOffIsKept) {
  // What the tray wrote before it managed the entry.
  ASSERT_FALSE(base::MkdirAll(base::DirName(choice), 0700));
  ASSERT_FALSE(base::WriteFile(choice, "0\n", 0600));
  EXPECT_FALSE(StartAtLogin());
  EXPECT_FALSE(entryThere());
}

TEST_F(LoginTest, WithoutXdgConfigHomeTheEntryIsInTheHomeFolder) {
  qb::testing::UnsetEnv("XDG_CONFIG_HOME");
  qb::testing::SetEnv("HOME", home.path());
  EXPECT_TRUE(StartAtLogin());
  // The path is spelled out because the fixture's entry still names the folder under config.
  EXPECT_TRUE(base::FileSize(home.Join(".config/autostart/qbagent.desktop")));
  ASSERT_FALSE(SetStartAtLogin(false));
  EXPECT_FALSE(base::FileSize(home.Join(".config/autostart/qbagent.desktop")));
}

// The desktop's session settings turn an entry off by marking it.
TEST_F(LoginTest, AnEntryTheSessionTurnedOffIsOff) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {"[Desktop Entry]\nType=Application\nExec=qbagent tray -autostart\n", true},
      {"[Desktop Entry]\nExec=qbagent tray -autostart\nHidden=true\n", false},
      {"[Desktop Entry]\nHidden = true\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=qbagent\n[Desktop Action x]\nHidden=true\n", true},
      {"# Hidden=true\n[Desktop Entry]\n", true},
      {"", true},
  };
  // Creates the folder and records a choice of on, so each case below changes nothing but the text
  // of the entry.
  ASSERT_FALSE(SetStartAtLogin(true));
  for (const auto& c : cases) {
    // Only keys of the [Desktop Entry] group count: the same Hidden=true is ignored under another
    // group or behind a comment sign, and spaces around the equals sign make no difference.
    ASSERT_FALSE(base::WriteFile(entry, c.text, 0644));
    EXPECT_EQ(StartAtLogin(), c.on) << c.text;
  }
  // Turned on again from the tray, the entry is the program's own.
  ASSERT_FALSE(base::WriteFile(entry, "[Desktop Entry]\nHidden=true\n", 0644));
  ASSERT_FALSE(SetStartAtLogin(true));
  EXPECT_TRUE(StartAtLogin());
}

// A failed write is reported and leaves the entry as it was: the menu's
// check, which follows the result, stays true to what the desktop will do.
TEST_F(LoginTest, AFailedWriteLeavesTheEntryAsItWas) {
  ASSERT_FALSE(base::MkdirAll(home.Join("config"), 0700));
  // The autostart folder cannot be made.
  ASSERT_FALSE(base::WriteFile(home.Join("config/autostart"), "", 0600));
  EXPECT_FALSE(StartAtLogin()) << "the default could not be written";
  // True means an error came back: a plain file stands where the folder should be.
  EXPECT_TRUE(SetStartAtLogin(true));
  EXPECT_FALSE(StartAtLogin());

  // The choice cannot be recorded: the entry stays.
  ASSERT_FALSE(base::RemoveFile(home.Join("config/autostart")));
  ASSERT_FALSE(SetStartAtLogin(true));
  ASSERT_FALSE(base::RemoveFile(choice));
  // A folder in place of the choice file makes writing that file fail, while the entry itself
  // could still be removed.
  ASSERT_FALSE(base::MkdirAll(choice, 0700));
  EXPECT_TRUE(SetStartAtLogin(false));
  EXPECT_TRUE(entryThere());
  // The entry alone is enough to read as on, even with no readable choice beside it.
  EXPECT_TRUE(StartAtLogin());

  // No configuration folder at all.
  qb::testing::SetEnv("XDG_CONFIG_HOME", "relative");
  // A relative path is not accepted as a configuration folder, so setting fails and reading gives
  // off.
  EXPECT_TRUE(SetStartAtLogin(true));
  EXPECT_FALSE(StartAtLogin());
}

#endif

}  // namespace
}  // namespace qb::tray
