/*
 * Runs the file helpers against real temporary folders: plain reads and writes, appending, atomic
 * replacement, access modes, and the sweep that clears out abandoned temporary files. Results are
 * checked on disk, by content, mode or ACL and folder listing, as well as by the returned error,
 * where true means failure. The sweep is driven by a table whose rows build one folder entry and
 * say whether it must go. Staged documents and the sweep share one name prefix, which is how the
 * sweep finds its candidates.
 */
#include "base/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/file_access.h"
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
  // The second text is shorter on purpose: if the file were not truncated, the tail of the 27
  // bytes written first would still follow "short".
  ASSERT_FALSE(WriteFile(file, "short", 0600));
  auto data = ReadFile(file);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, "short");
  EXPECT_EQ(FileSize(file), 5);
  ASSERT_FALSE(RemoveFile(file));
  // A missing file gives no size instead of a size of zero.
  EXPECT_FALSE(FileSize(file).has_value());
}

TEST(FileTest, MissingFileErrorNamesPath) {
  qb::testing::TempDir tmp;
  std::string missing = JoinPath(tmp.path(), "nope.json");
  auto data = ReadFile(missing);
  ASSERT_FALSE(data.ok());
  // The message must start with the path; the reason after it is the system's own wording.
  EXPECT_EQ(data.error().Message().rfind("open " + missing + ": ", 0), 0u);
}

TEST(FileTest, DirNameAndJoin) {
  EXPECT_EQ(DirName(JoinPath(JoinPath("x", "y"), "z")), JoinPath("x", "y"));
  EXPECT_EQ(DirName("file"), ".");
}

namespace fs = std::filesystem;
using std::chrono::seconds;
using Dir = qb::testing::TempDir;

// Lists the entry names of a folder. They are sorted because directory iteration has no fixed
// order, so callers must compare with a sorted list. The name is copied through iterators because
// u8string() returns a different string type from C++20 on.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::u8path(dir))) {
    auto name = e.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AppendFileTest, AppendsReportsItsSizeAndRefusesWritesOnceClosed) {
  Dir tmp;
  std::string path = tmp.Join("log");
  ASSERT_FALSE(WriteFile(path, "old\n", 0600));
  auto file = AppendFile::Open(path, 0600);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  ASSERT_FALSE((*file)->Append("new\n"));
  // The size covers what was there before opening: 4 bytes of "old\n" and 4 of "new\n".
  EXPECT_EQ((*file)->Size().value(), 8);
  ASSERT_FALSE((*file)->Close());
  EXPECT_FALSE((*file)->Close()) << "a second Close is harmless";
  // After Close both Append and Size report an error, and the file keeps its 8 bytes.
  EXPECT_TRUE((*file)->Append("late\n"));
  EXPECT_FALSE((*file)->Size().ok());
  EXPECT_EQ(ReadFile(path).value(), "old\nnew\n");
}

TEST(WriteFileAtomicallyTest, ReplacesAndLeavesNoTemporaryFile) {
  Dir tmp;
  std::string path = tmp.Join("agent.json");
  ASSERT_FALSE(WriteFileAtomically(path, "first", 0600));
  ASSERT_FALSE(WriteFileAtomically(path, "second", 0600));
  EXPECT_EQ(ReadFile(path).value(), "second");
  // Listing the whole folder catches a leftover whatever its temporary name was.
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"agent.json"});

  // A folder in the way fails the rename: the temporary file goes again.
  std::string folder = tmp.Join("busy");
  // A file cannot be renamed over a folder that has something in it, so the write gets as far as
  // the last step and fails there.
  ASSERT_FALSE(MkdirAll(JoinPath(folder, "inside"), 0700));
  EXPECT_TRUE(WriteFileAtomically(folder, "x", 0600));
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"agent.json", "busy"}));
}

#ifdef _WIN32
// Antivirus, the search indexer or a backup tool holding the file for a
// moment, without sharing its deletion: the replace waits for it, and only a
// file held for good fails, saying so.
TEST(WriteFileAtomicallyTest, AReplaceWaitsForAProgramHoldingTheFile) {
  Dir tmp;
  std::string path = tmp.Join("agent.json");
  ASSERT_FALSE(WriteFileAtomically(path, "first", 0600));
  auto hold = [&] {
    return CreateFileW(std::filesystem::u8path(path).wstring().c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  HANDLE held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  std::thread release([held] {
    // Far less than the 5 s named in the error below, so the replace has to outlast this hold and
    // succeed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(held);
  });
  Error err = WriteFileAtomically(path, "second", 0600);
  release.join();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ReadFile(path).value(), "second");

  held = hold();
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // This thread holds the handle across the call, so the wait has to run out; this step takes
  // about 5 s.
  err = WriteFileAtomically(path, "third", 0600);
  CloseHandle(held);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("another program still held the file after 5 s"), std::string::npos)
      << err.Message();
  // A failed replace leaves the earlier content in place.
  EXPECT_EQ(ReadFile(path).value(), "second");
  EXPECT_EQ(namesIn(tmp.path()), std::vector<std::string>{"agent.json"});
}
#endif

#ifndef _WIN32
// Another user who can write to the folder plants links where a writer with
// a fixed temporary name would write, to make it overwrite the link's target.
TEST(WriteFileAtomicallyTest, FollowsNoPlantedLink) {
  Dir tmp;
  Dir elsewhere;
  std::string path = tmp.Join("agent.json");
  std::string victim = elsewhere.Join("victim");
  ASSERT_FALSE(WriteFile(victim, "untouched", 0644));
  std::vector<std::string> planted = {"agent.json.next", "agent.json.tmp", "agent.json.new",
                                      "agent.json~", ".agent.json.swp"};
  for (const auto& name : planted) {
    fs::create_symlink(fs::u8path(victim), fs::u8path(tmp.Join(name)));
  }
  ASSERT_FALSE(WriteFileAtomically(path, "secret", 0600));
  ASSERT_FALSE(WriteFileAtomically(path, "secret2", 0600));
  EXPECT_EQ(ReadFile(victim).value(), "untouched");
  EXPECT_EQ(ReadFile(path).value(), "secret2");
  // The folder may hold the planted links and the target itself, nothing more.
  planted.push_back("agent.json");
  std::sort(planted.begin(), planted.end());
  EXPECT_EQ(namesIn(tmp.path()), planted);

  // A link at the target itself is replaced, not written through.
  std::string linked = tmp.Join("linked.json");
  fs::create_symlink(fs::u8path(victim), fs::u8path(linked));
  ASSERT_FALSE(WriteFileAtomically(linked, "secret", 0600));
  EXPECT_EQ(ReadFile(victim).value(), "untouched");
  // The mode is that of the new file now standing at the name, not that of the 0644 file the link
  // led to.
  EXPECT_EQ(qb::testing::ModeOf(linked), 0600);
}

// The mode asked for is the mode the file gets: whatever the umask, and
// whatever an older file had.
TEST(FileModeTest, AtomicAndAppendedFilesGetExactlyTheirMode) {
  // Opening a file does not give these modes by itself. With umask 077, a new file asked for as
  // 0644 would come out as 0644 & ~077 = 0600, and an old file at 0666 would stay 0666 when opened
  // for 0600.
  struct Case {
    mode_t umask;
    int oldMode;  // 0: no old file
    int mode;
  } cases[] = {
      {0, 0, 0600}, {0, 0644, 0600}, {0, 0666, 0600}, {077, 0, 0644}, {077, 0600, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << std::oct << "umask " << c.umask << " old " << c.oldMode << " mode " << c.mode);
    Dir tmp;
    std::string atomic = tmp.Join("atomic");
    std::string appended = tmp.Join("appended");
    if (c.oldMode != 0) {
      for (const auto& path : {atomic, appended}) {
        ASSERT_FALSE(WriteFile(path, "old", 0600));
        // chmod is not subject to the umask, so the old file has exactly oldMode before the test
        // begins.
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.oldMode)), 0);
      }
    }
    // The umask belongs to the whole process. The checks up to its restoration are EXPECTs because
    // a failing ASSERT would return at once and leave the changed mask to later tests.
    const mode_t saved = ::umask(c.umask);
    EXPECT_FALSE(WriteFileAtomically(atomic, "new", c.mode));
    auto file = AppendFile::Open(appended, c.mode);
    EXPECT_TRUE(file.ok());
    ::umask(saved);
    EXPECT_EQ(qb::testing::ModeOf(atomic), c.mode);
    EXPECT_EQ(qb::testing::ModeOf(appended), c.mode);
  }
}

TEST(FileModeTest, MakePrivateTightensFilesAndFoldersAndRefusesLinks) {
  Dir tmp;
  std::string folder = tmp.Join("logs");
  std::string file = JoinPath(folder, "agent.log");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_FALSE(WriteFile(file, "x", 0644));
  // Makes sure group and others can read the file, so that 0600 below can only come from
  // MakePrivate.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_FALSE(MakePrivate(folder));
  ASSERT_FALSE(MakePrivate(file));
  EXPECT_EQ(qb::testing::ModeOf(folder), 0700);
  EXPECT_EQ(qb::testing::ModeOf(file), 0600);

  std::string link = tmp.Join("link");
  std::string open = tmp.Join("open");
  ASSERT_FALSE(WriteFile(open, "x", 0644));
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  fs::create_symlink(fs::u8path(open), fs::u8path(link));
  // The link is refused with an error instead of being followed to the file it names.
  EXPECT_TRUE(MakePrivate(link));
  EXPECT_EQ(qb::testing::ModeOf(open), 0644) << "the link's target is left alone";
}
#else
TEST(FileAclTest, PrivateModesGiveAUserOnlyAcl) {
  Dir tmp;
  ASSERT_FALSE(qb::testing::CurrentUserSid().empty());
  std::string atomic = tmp.Join("agent.json");
  ASSERT_FALSE(WriteFileAtomically(atomic, "{}", 0600));
  qb::testing::ExpectUsersOnly(atomic);

  std::string appended = tmp.Join("jobs.ledger");
  // The file exists with a wider mode first, so opening it for appending has to narrow its access.
  ASSERT_FALSE(WriteFile(appended, "old", 0644));
  auto file = AppendFile::Open(appended, 0600);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  qb::testing::ExpectUsersOnly(appended);

  std::string folder = tmp.Join("private");
  ASSERT_FALSE(MkdirAll(folder, 0700));
  qb::testing::ExpectUsersOnly(folder);
  std::string opened = tmp.Join("opened");
  // Made with an open mode, so the private ACL checked below has to come from MakePrivate.
  ASSERT_FALSE(MkdirAll(opened, 0755));
  ASSERT_FALSE(MakePrivate(opened));
  qb::testing::ExpectUsersOnly(opened);
}
#endif

// Used both to create staged files and to sweep them; with two different prefixes the sweep would
// find nothing.
constexpr char kPrefix[] = "qbjob-";
// Also the content that files outside the sweep's reach are compared with afterward.
constexpr char kDocument[] = "%PDF-1.4 staged";

// Creates a temporary file and writes the document into it. The caller gets the open file and owns
// it, and the hold on the file lasts as long as that object. If creation fails, the test is marked
// failed and null is returned.
std::unique_ptr<NewFile> stageDocument(const std::string& dir) {
  auto file = NewFile::CreateTemp(dir, kPrefix);
  EXPECT_TRUE(file.ok()) << file.error().Message();
  if (!file.ok()) return nullptr;
  EXPECT_FALSE((*file)->Write(kDocument));
  return std::move(*file);
}

// Moves the last write time into the past, so a file can be old enough for the sweep without
// waiting.
void backdate(const std::string& path, std::chrono::hours by) {
  fs::last_write_time(fs::u8path(path), fs::file_time_type::clock::now() - by);
}

// Looks at the entry itself and does not follow a link, so a link whose target is gone still
// counts. With the error code overload a missing path gives false instead of an exception.
bool entryExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::u8path(path), ec));
}

// One entry in the swept folder; `live` and `outside` outlast the sweep.
struct SweptEntry {
  std::string path;
  // Null when no owner is left; otherwise it keeps the file held until the test ends.
  std::unique_ptr<NewFile> live;
  std::string outside;  // a file elsewhere the entry leads to; must survive
};

// One row of the sweep test: make builds the entry, minAge goes to the sweep, and removed says
// whether the entry must be gone afterward.
struct SweepCase {
  const char* name;
  // Puts the entry into `swept`; what it leads to goes into `beside`.
  std::function<SweptEntry(const Dir& swept, const Dir& beside)> make;
  seconds minAge;
  bool removed;
  // Set for a row that has to give a file to another user; the test skips it when not run as root.
  bool needsRoot = false;
};

// GoogleTest finds this by its name and prints the row's name instead of the raw bytes of the
// struct.
void PrintTo(const SweepCase& c, std::ostream* os) {
  *os << c.name;
}

// The table is built on the first call, so it does not depend on the order in which globals are
// initialized. The rows isolate one reason each: where minAge is zero, age cannot be what keeps
// the entry.
const std::vector<SweepCase>& sweepCases() {
  static const std::vector<SweepCase> cases = {
      // What a crashed run leaves: written, never removed, nobody holds it.
      {"StaleFileIsRemoved",
       [](const Dir& swept, const Dir&) {
         // The temporary owner is destroyed at the end of this statement, which leaves the file on
         // disk with nobody holding it.
         std::string path = stageDocument(swept.path())->Path();
         // Two hours against a minimum age of 60 seconds.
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
         // Taken before the move, since file is null afterward.
         std::string path = file->Path();
         return SweptEntry{path, std::move(file)};
       },
       seconds(0), false},
      {"ClosedFileWhoseOwnerLivesIsKept",
       [](const Dir& swept, const Dir&) {
         auto file = stageDocument(swept.path());
         // Writing is over, but the object lives on in the entry, and that alone has to keep the
         // sweep away.
         EXPECT_FALSE(file->Close());
         std::string path = file->Path();
         return SweptEntry{path, std::move(file)};
       },
       seconds(0), false},
      {"FolderIsNotEntered",
       [](const Dir& swept, const Dir&) {
         std::string folder = swept.Join("qbjob-d");
         EXPECT_FALSE(MkdirAll(folder, 0700));
         // The file inside has the prefix and is two hours old, so it would qualify if the sweep
         // went into folders.
         std::string inside = JoinPath(folder, "qbjob-1");
         EXPECT_FALSE(WriteFile(inside, kDocument, 0600));
         backdate(inside, std::chrono::hours(2));
         return SweptEntry{folder, nullptr, inside};
       },
       seconds(0), false},
      {"NameWithoutThePrefixIsKept",
       [](const Dir& swept, const Dir&) {
         // Contains the prefix but does not start with it.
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
         // The target too has a matching name and enough age, so its survival shows that the link
         // was not followed.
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
  // The rows record their failures with EXPECT, which does not leave the test; stop here instead
  // of sweeping an entry that was only half built.
  ASSERT_FALSE(::testing::Test::HasFailure());

  auto removed = RemoveStaleTempFiles(swept.path(), kPrefix, c.minAge);
  ASSERT_TRUE(removed.ok()) << removed.error().Message();
  // The folder holds a single entry, so the count is 1 or 0.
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
                           // The row name becomes part of the test name, so it must be unique and
                           // free of spaces and punctuation.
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
  // Close ended the writing but file still holds the document, so deletion by path is refused
  // until the object is gone.
  ASSERT_TRUE(removeWhileHeld);
  ASSERT_NE(removeWhileHeld.As<WinErrorDetail>(), nullptr);
  EXPECT_EQ(removeWhileHeld.As<WinErrorDetail>()->code, ERROR_SHARING_VIOLATION);
#endif

  // Letting go does not delete the file; the removal by path on the next line does.
  file.reset();
  EXPECT_FALSE(RemoveFile(path));
  EXPECT_FALSE(entryExists(path));
}

TEST(StagedFileTest, SweepOfUnreadableFolderFailsNamingIt) {
  qb::testing::TempDir tmp;
  std::string missing = tmp.Join("missing");
  // A folder that cannot be opened is an error, not a sweep that removed zero files.
  auto removed = RemoveStaleTempFiles(missing, kPrefix, seconds(0));
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().Message().rfind("open " + missing + ": ", 0), 0u)
      << removed.error().Message();
}

}  // namespace
}  // namespace qb::base
