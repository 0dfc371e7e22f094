#include "base/file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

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

namespace fs = std::filesystem;
using std::chrono::seconds;
using Dir = qb::testing::TempDir;

constexpr char kPrefix[] = "qbjob-";
constexpr char kDocument[] = "%PDF-1.4 staged";

std::unique_ptr<NewFile> stageDocument(const std::string& dir) {
  auto file = NewFile::CreateTemp(dir, kPrefix);
  EXPECT_TRUE(file.ok()) << file.error().Message();
  if (!file.ok()) return nullptr;
  EXPECT_FALSE((*file)->Write(kDocument));
  return std::move(*file);
}

void backdate(const std::string& path, std::chrono::hours by) {
  fs::last_write_time(fs::u8path(path), fs::file_time_type::clock::now() - by);
}

bool entryExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::u8path(path), ec));
}

// One entry in the swept folder; `live` and `outside` outlast the sweep.
struct SweptEntry {
  std::string path;
  std::unique_ptr<NewFile> live;
  std::string outside;  // a file elsewhere the entry leads to; must survive
};

struct SweepCase {
  const char* name;
  // Puts the entry into `swept`; what it leads to goes into `beside`.
  std::function<SweptEntry(const Dir& swept, const Dir& beside)> make;
  seconds minAge;
  bool removed;
  bool needsRoot = false;
};

void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << c.name;
}

const std::vector<SweepCase>& sweepCases() {
  static const std::vector<SweepCase> cases = {
      // What a crashed run leaves: written, never removed, nobody holds it.
      {"StaleFileIsRemoved",
       [](const Dir& swept, const Dir&) {
         std::string path = stageDocument(swept.path())->Path();
         backdate(path, std::chrono::hours(2));
         return SweptEntry{path};
       },
       seconds(60), true},
      {"YoungFileIsKept",
       [](const Dir& swept, const Dir&) { return SweptEntry{stageDocument(swept.path())->Path()}; },
       seconds(3600), false},
      // A minimum age of zero leaves the in-use mark as the only guard.
      {"FileBeingWrittenIsKept",
       [](const Dir& swept, const Dir&) {
         auto file = stageDocument(swept.path());
         std::string path = file->Path();
         return SweptEntry{path, std::move(file)};
       },
       seconds(0), false},
      {"ClosedFileWhoseOwnerLivesIsKept",
       [](const Dir& swept, const Dir&) {
         auto file = stageDocument(swept.path());
         EXPECT_FALSE(file->Close());
         std::string path = file->Path();
         return SweptEntry{path, std::move(file)};
       },
       seconds(0), false},
      {"FolderIsNotEntered",
       [](const Dir& swept, const Dir&) {
         std::string folder = swept.Join("qbjob-d");
         EXPECT_FALSE(MkdirAll(folder, 0700));
         std::string inside = JoinPath(folder, "qbjob-1");
         EXPECT_FALSE(WriteFile(inside, kDocument, 0600));
         backdate(inside, std::chrono::hours(2));
         return SweptEntry{folder, nullptr, inside};
       },
       seconds(0), false},
      {"NameWithoutThePrefixIsKept",
       [](const Dir& swept, const Dir&) {
         std::string path = swept.Join("keep-qbjob-1");
         EXPECT_FALSE(WriteFile(path, kDocument, 0600));
         return SweptEntry{path};
       },
       seconds(0), false},
#ifndef _WIN32
      {"LinkAndItsTargetAreKept",
       [](const Dir& swept, const Dir& beside) {
         std::string target = beside.Join("qbjob-target");
         EXPECT_FALSE(WriteFile(target, kDocument, 0600));
         backdate(target, std::chrono::hours(2));
         std::string link = swept.Join("qbjob-x");
         fs::create_symlink(fs::u8path(target), fs::u8path(link));
         return SweptEntry{link, nullptr, target};
       },
       seconds(0), false},
      {"AnotherUsersFileIsKept",
       [](const Dir& swept, const Dir&) {
         std::string path = swept.Join("qbjob-nobody");
         EXPECT_FALSE(WriteFile(path, kDocument, 0600));
         EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);  // nobody
         return SweptEntry{path};
       },
       seconds(0), false, /*needsRoot=*/true},
#endif
  };
  return cases;
}

class RemoveStaleTempFilesTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(RemoveStaleTempFilesTest, RemovesOnlyAbandonedFiles) {
  const SweepCase& c = GetParam();
#ifndef _WIN32
  if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
#endif
  Dir swept;
  Dir beside;
  SweptEntry entry = c.make(swept, beside);
  ASSERT_FALSE(::testing::Test::HasFailure());

  auto removed = RemoveStaleTempFiles(swept.path(), kPrefix, c.minAge);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  EXPECT_EQ(*removed, c.removed ? 1 : 0);
  EXPECT_EQ(entryExists(entry.path), !c.removed);
  if (!entry.outside.empty()) {
    auto data = ReadFile(entry.outside);
    ASSERT_TRUE(data.ok()) << data.error().Message();
    EXPECT_EQ(*data, kDocument);
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, RemoveStaleTempFilesTest, ::testing::ValuesIn(sweepCases()),
                         [](const ::testing::TestParamInfo<SweepCase>& info) {
                           return std::string(info.param.name);
                         });

// The spooler reads the staged document by path while the job holds it; the
// job removes it once it has let go.
TEST(StagedFileTest, ReadableByPathWhileHeldRemovableAfterward) {
  qb::testing::TempDir tmp;
  auto file = stageDocument(tmp.path());
  ASSERT_TRUE(file);
  std::string path = file->Path();

  auto whileOpen = ReadFile(path);
  ASSERT_TRUE(whileOpen.ok()) << whileOpen.error().Message();
  EXPECT_EQ(*whileOpen, kDocument);
  ASSERT_FALSE(file->Close());
  auto afterClose = ReadFile(path);
  ASSERT_TRUE(afterClose.ok()) << afterClose.error().Message();
  EXPECT_EQ(*afterClose, kDocument);
#ifdef _WIN32
  // Another process deleting it by path fails the same way.
  Error removeWhileHeld = RemoveFile(path);
  ASSERT_TRUE(removeWhileHeld);
  ASSERT_NE(removeWhileHeld.As<WinErrorDetail>(), nullptr);
  EXPECT_EQ(removeWhileHeld.As<WinErrorDetail>()->code, ERROR_SHARING_VIOLATION);
#endif

  file.reset();
  EXPECT_FALSE(RemoveFile(path));
  EXPECT_FALSE(entryExists(path));
}

TEST(StagedFileTest, SweepOfUnreadableFolderFailsNamingIt) {
  qb::testing::TempDir tmp;
  std::string missing = tmp.Join("missing");
  auto removed = RemoveStaleTempFiles(missing, kPrefix, seconds(0));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().Message().rfind("open " + missing + ": ", 0), 0u)
      << removed.error().Message();
}

}  // namespace
}  // namespace qb::base
