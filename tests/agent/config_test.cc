/*
 * Checks how the agent's configuration is saved to and loaded from a JSON file. Each file test
 * works in its own temporary directory: it writes through SaveConfig or plants raw bytes with
 * base::WriteFile, then judges the bytes on disk, the file's permissions, or what LoadConfig
 * returns. Saving is held to an exact layout and private access, while loading tolerates
 * differences in member order and case but refuses a file without a server URL or device token.
 */
#include "agent/config.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "support/file_access.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qb::agent {
namespace {

TEST(ConfigTest, SaveWritesExactLayoutAndLoadReadsItBack) {
  qb::testing::TempDir tmp;
  std::string path = base::JoinPath(base::JoinPath(tmp.path(), "new-dir"), "agent.json");
  Config c{"https://api.example/<x>&/", "tok", ""};
  // SaveConfig returns an error value that tests true on failure, so ASSERT_FALSE means the save
  // worked. Nothing has created new-dir, so the save must do it.
  ASSERT_FALSE(SaveConfig(path, c));
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"server_url\": \"https://api.example/\\u003cx\\u003e\\u0026/\",\n"
            "  \"device_token\": \"tok\",\n"
            "  \"device_id\": \"\"\n"
            "}\n");
  auto loaded = LoadConfig(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->ServerURL, c.ServerURL);
  EXPECT_EQ(loaded->DeviceID, "");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(base::DirName(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

TEST(ConfigTest, SaveOverLongerFileLeavesNoTail) {
  qb::testing::TempDir tmp;
  std::string path = tmp.Join("agent.json");
  ASSERT_FALSE(base::WriteFile(path, std::string(4096, 'x'), 0600));
  ASSERT_FALSE(SaveConfig(path, Config{"u", "t", "d"}));
  auto bytes = base::ReadFile(path);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes->back(), '\n');
  EXPECT_EQ((*bytes)[bytes->size() - 2], '}');
  // None of the saved keys or values contains an x, so a single one found here would be left over
  // from the 4096 written before.
  EXPECT_EQ(bytes->find('x'), std::string::npos);
}

// A file left open to others (an older version, a copy) comes out of the
// next save the user's only.
TEST(ConfigTest, SaveReplacesALooserFileWithAPrivateOne) {
  qb::testing::TempDir tmp;
  std::string path = tmp.Join("agent.json");
  ASSERT_FALSE(base::WriteFile(path, "{}", 0644));
#ifndef _WIN32
  // The umask can strip bits from a mode given at creation; setting it explicitly ensures the file
  // really starts out looser.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
#endif
  ASSERT_FALSE(SaveConfig(path, Config{"u", "t", "d"}));
  qb::testing::ExpectUsersOnly(path);
  EXPECT_TRUE(LoadConfig(path).ok());
}

TEST(ConfigTest, LoadAcceptsAnyOrderCaseAndExtraMembers) {
  qb::testing::TempDir tmp;
  std::string path = tmp.Join("agent.json");
  ASSERT_FALSE(
      base::WriteFile(path, R"({"extra":[1],"Device_Token":"t","SERVER_URL":"http://s/"})", 0600));
  auto c = LoadConfig(path);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->ServerURL, "http://s/");
  EXPECT_EQ(c->DeviceToken, "t");
  EXPECT_EQ(c->DeviceID, "");
}

TEST(ConfigTest, LoadErrors) {
  qb::testing::TempDir tmp;
  std::string path = tmp.Join("agent.json");
  // Null, an empty object, a null token and an empty URL all parse, so they end in this message
  // rather than a parse error.
  const std::string missing = path + " is missing server_url or device_token; re-enroll";
  struct Case {
    const char* content;
    std::string wantPrefix;
  } cases[] = {
      {"", "parse " + path + ": "},
      {"{not json", "parse " + path + ": "},
      {"[]", "parse " + path + ": "},
      {R"({"server_url":5})", "parse " + path + ": "},
      {"null", missing},
      {"{}", missing},
      {R"({"server_url":"u","device_token":null})", missing},
      {R"({"server_url":"","device_token":"t"})", missing},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(base::WriteFile(path, c.content, 0600));
    auto r = LoadConfig(path);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().Message().substr(0, c.wantPrefix.size()), c.wantPrefix) << c.content;
  }
  auto absent = LoadConfig(tmp.Join("absent.json"));
  ASSERT_FALSE(absent.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(absent.error().Message().rfind("open ", 0), 0u);
}

TEST(ConfigTest, DefaultPathEndsInQuillbridgeAgentJson) {
  auto p = DefaultConfigPath();
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // 22 is 11 for quillbridge, 1 for the separator and 10 for agent.json.
  EXPECT_EQ(p->substr(p->size() - 22), base::JoinPath("quillbridge", "agent.json"));
}

}  // namespace
}  // namespace qb::agent
