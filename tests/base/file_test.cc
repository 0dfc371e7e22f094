#include "base/file.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qb::base {
namespace {

TEST(FileTest, MkdirAllWriteReadAndTruncate) {
  qb::testing::TempDir tmp;
  std::string dir = JoinPath(JoinPath(tmp.path(), "a"), "b");
  ASSERT_FALSE(MkdirAll(dir, 0700));
  ASSERT_FALSE(MkdirAll(dir, 0700));  // existing is fine
  std::string file = JoinPath(dir, "f.txt");
  ASSERT_FALSE(WriteFile(file, "a much longer first content", 0600));
  ASSERT_FALSE(WriteFile(file, "short", 0600));
  auto data = ReadFile(file);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "short");
  EXPECT_EQ(FileSize(file), 5);
  ASSERT_FALSE(RemoveFile(file));
  EXPECT_FALSE(FileSize(file).has_value());
}

TEST(FileTest, MissingFileErrorNamesPath) {
  qb::testing::TempDir tmp;
  std::string missing = JoinPath(tmp.path(), "nope.json");
  auto data = ReadFile(missing);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error().Message().rfind("open " + missing + ": ", 0), 0u);
}

TEST(FileTest, DirNameAndJoin) {
  EXPECT_EQ(DirName(JoinPath(JoinPath("x", "y"), "z")), JoinPath("x", "y"));
  EXPECT_EQ(DirName("file"), ".");
}

}  // namespace
}  // namespace qb::base
