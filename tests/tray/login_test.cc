#include "tray/login.h"

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include "base/file.h"
#endif

namespace qb::tray {
namespace {

#ifdef _WIN32

constexpr wchar_t kKey[] = L"Software\\Quillbridge\\Agent";

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quillbridge"); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Quillbridge"); }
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
  put(REG_DWORD, &qzero, 8);
  EXPECT_TRUE(StartAtLogin()) << "a DWORD of the wrong size";
  put(REG_BINARY, &zero, 4);
  EXPECT_TRUE(StartAtLogin());
}

TEST_F(LoginTest, WritesADword) {
  ASSERT_FALSE(SetStartAtLogin(false));
  EXPECT_FALSE(StartAtLogin());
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

#else

TEST(LoginTest, PreferenceFile) {
  qb::testing::TempDir dir;
  qb::testing::SetEnv("XDG_CONFIG_HOME", dir.path());
  std::string path = dir.Join("quillbridge/start-at-login");
  EXPECT_TRUE(StartAtLogin()) << "absent means on";
  ASSERT_FALSE(SetStartAtLogin(false));
  EXPECT_EQ(base::ReadFile(path).value(), "0\n");
  EXPECT_FALSE(StartAtLogin());
  ASSERT_FALSE(SetStartAtLogin(true));
  EXPECT_TRUE(StartAtLogin());
  struct Case {
    const char* content;
    bool want;
  } cases[] = {{"0", false}, {"2\n", true}, {"abc", true}, {"", true}, {"-0", false}};
  for (const auto& c : cases) {
    ASSERT_FALSE(base::WriteFile(path, c.content, 0600));
    EXPECT_EQ(StartAtLogin(), c.want) << c.content;
  }
  // A write that cannot happen is reported.
  qb::testing::SetEnv("XDG_CONFIG_HOME", dir.Join("quillbridge/start-at-login"));
  EXPECT_TRUE(SetStartAtLogin(false));
}

#endif

}  // namespace
}  // namespace qb::tray
