// The tray command's own steps: flags, the quiet ends, the log file and the
// assembly of the tray. (Showing the tray is the Windows process test's.)
#include <gtest/gtest.h>

#include "agent/config.h"
#include "base/file.h"
#include "build_config.h"
#include "cmd/qbagent/app.h"
#include "cmd/qbagent/tray_desktop.h"
#include "support/env.h"
#include "support/file_access.h"
#include "support/run_main.h"
#include "support/temp_dir.h"
#include "tray/login.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qb::cmd {
namespace {

using Outcome = qb::testing::MainOutcome;
constexpr auto runMain = qb::testing::RunMain;

// Every per-user folder the command touches points into a fresh folder.
class TrayCommandTest : public ::testing::Test {
 protected:
  qb::testing::TempDir home;
  // Must run before a test asks for the log path, since these variables decide where it lies. The
  // umask gives a known start: with a strict mask inherited from the shell, the permission tests
  // could pass without the code having done anything.
  void SetUp() override {
#ifdef _WIN32
    qb::testing::SetEnv("LocalAppData", home.Join("local"));
    qb::testing::SetEnv("AppData", home.Join("roaming"));
#else
    ::umask(022);
    qb::testing::SetEnv("XDG_CACHE_HOME", home.Join("cache"));
    qb::testing::SetEnv("XDG_CONFIG_HOME", home.Join("config"));
    qb::testing::SetEnv("XDG_RUNTIME_DIR", home.path());
#endif
  }
  // Spelled out by hand instead of asked from logDir(), so the tests hold the code's answer
  // against an independent one. It follows home, not the environment, so it stays put when a test
  // changes the variables.
  std::string logPath() {
#ifdef _WIN32
    return home.Join("local\\Quillbridge\\agent.log");
#else
    return home.Join("cache/Quillbridge/agent.log");
#endif
  }
};

TEST_F(TrayCommandTest, BestEffortWriterReachesEveryStream) {
  std::vector<std::string> seen;
  // The first stream fails and the second must still get the line. The writer reports the full
  // length, 5 for "line" and its newline, so the return value does not tell that one stream was
  // lost.
  bestEffortWriter w({[&](std::string_view s) {
                        seen.push_back("a:" + std::string(s));
                        return base::Error::New("console gone");
                      },
                      [&](std::string_view s) {
                        seen.push_back("b:" + std::string(s));
                        return base::Error();
                      }});
  EXPECT_EQ(w.Write("line\n"), 5u);
  EXPECT_EQ(seen, (std::vector<std::string>{"a:line\n", "b:line\n"}));
}

TEST_F(TrayCommandTest, LogFileAppendsAndStartsAfreshPast10MiB) {
  auto dir = logDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, base::JoinPath(base::DirName(base::DirName(logPath())), "Quillbridge"));

  {
    auto [file, path] = openLogFile();
    ASSERT_TRUE(file);
    EXPECT_EQ(path, logPath());
    // A base::Error converts to true when it holds an error, so ASSERT_FALSE around a call means
    // that it must succeed.
    ASSERT_FALSE(file->Write("first\n"));
  }
  {
    auto [file, path] = openLogFile();
    ASSERT_TRUE(file);
    ASSERT_FALSE(file->Write("second\n"));
    file->Close();
    EXPECT_TRUE(file->Write("late\n")) << "writes after Close fail";
  }
  EXPECT_EQ(base::ReadFile(logPath()).value(), "first\nsecond\n");

  // The bound itself still counts as within: a file of exactly kMaxLogBytes is appended to, while
  // one byte more makes opening start it afresh.
  struct Case {
    int64_t size;
    bool kept;
  } cases[] = {{kMaxLogBytes, true}, {kMaxLogBytes + 1, false}};
  for (const auto& c : cases) {
    ASSERT_FALSE(base::WriteFile(logPath(), std::string(static_cast<size_t>(c.size), 'x'), 0644));
    auto [file, path] = openLogFile();
    ASSERT_TRUE(file);
    ASSERT_FALSE(file->Write("new\n"));
    file->Close();
    // "new\n" is 4 bytes, so the kept file ends at kMaxLogBytes + 4, past the bound, and the
    // discarded one holds just those 4.
    EXPECT_EQ(base::FileSize(logPath()), c.kept ? c.size + 4 : 4) << c.size;
  }
}

// The same bound while the tray runs: the write after the one that took the
// file past it starts the file afresh.
TEST_F(TrayCommandTest, LogFileStaysWithinItsBoundWhileRunning) {
  ASSERT_FALSE(base::MkdirAll(base::DirName(logPath()), 0700));
  ASSERT_FALSE(
      base::WriteFile(logPath(), std::string(static_cast<size_t>(kMaxLogBytes - 1), 'x'), 0600));
  auto [file, path] = openLogFile();
  ASSERT_TRUE(file);
  ASSERT_FALSE(file->Write("a"));
  // The size that counts is the one before the write: "a" fills the file to exactly kMaxLogBytes,
  // which is still within, so "b" is appended and takes it to kMaxLogBytes + 1. The next write
  // finds it past the bound and starts over.
  ASSERT_FALSE(file->Write("b"));
  EXPECT_EQ(base::FileSize(logPath()), kMaxLogBytes + 1);
  ASSERT_FALSE(file->Write("fresh\n"));
  ASSERT_FALSE(file->Write("more\n"));
  EXPECT_EQ(base::ReadFile(logPath()).value(), "fresh\nmore\n");
  qb::testing::ExpectUsersOnly(logPath());
}

// The service's log keeps what it had as "<path>.1" when it starts afresh,
// replacing the one kept before; the tray's keeps nothing.
TEST_F(TrayCommandTest, LogFileKeepsOnePreviousFileWhenAsked) {
  const std::string path = home.Join("service.log");
  const std::string previous = path + ".1";
  ASSERT_FALSE(base::WriteFile(previous, "oldest\n", 0600));
  ASSERT_FALSE(
      base::WriteFile(path, std::string(static_cast<size_t>(kMaxLogBytes - 1), 'x'), 0600));
  auto file = LogFile::Open(path, LogOverflow::kKeepPrevious);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  // One write of 2 bytes takes the file from kMaxLogBytes - 1 to kMaxLogBytes + 1. It is not split
  // at the bound, so a file can end past it by as much as its last write.
  ASSERT_FALSE((*file)->Write("ab"));
  ASSERT_FALSE((*file)->Write("fresh\n"));
  EXPECT_EQ(base::ReadFile(path).value(), "fresh\n");
  // The exact size shows that "oldest" was replaced and not added to; its 7 bytes would show up
  // here.
  EXPECT_EQ(base::FileSize(previous), kMaxLogBytes + 1);
  (*file)->Close();

  // The same at the next start.
  ASSERT_FALSE(
      base::WriteFile(path, std::string(static_cast<size_t>(kMaxLogBytes + 1), 'y'), 0600));
  // Here the excess is found on opening, before any write. The filler "y" tells this file from the
  // "x" one kept in the first round.
  file = LogFile::Open(path, LogOverflow::kKeepPrevious);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  ASSERT_FALSE((*file)->Write("next\n"));
  EXPECT_EQ(base::ReadFile(path).value(), "next\n");
  EXPECT_EQ(base::ReadFile(previous).value().substr(0, 1), "y");
}

// What the log tells (printers, jobs, the service's address) is the user's
// only, also where an older version left the folder and file open.
TEST_F(TrayCommandTest, LogFolderAndFileAreTheUsersOnly) {
  std::string dir = base::DirName(logPath());
  ASSERT_FALSE(base::MkdirAll(dir, 0755));
  ASSERT_FALSE(base::WriteFile(logPath(), "old\n", 0644));
#ifndef _WIN32
  // chmod sets the modes exactly, while a mode given on creation is cut down by the umask. Both
  // start readable by others, so the checks below cannot pass unless opening tightened them.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(logPath().c_str(), 0644), 0);
#endif
  {
    auto [file, path] = openLogFile();
    ASSERT_TRUE(file);
  }
  qb::testing::ExpectUsersOnly(dir);
  qb::testing::ExpectUsersOnly(logPath());

  // A fresh start makes them private from the first moment.
  qb::testing::TempDir fresh;
#ifdef _WIN32
  qb::testing::SetEnv("LocalAppData", fresh.Join("local"));
#else
  qb::testing::SetEnv("XDG_CACHE_HOME", fresh.Join("cache"));
#endif
  // The returned path is used below because logPath() still names the folder under home. file is
  // declared after fresh and so destroyed first, before the folder goes.
  auto [file, path] = openLogFile();
  ASSERT_TRUE(file);
  qb::testing::ExpectUsersOnly(base::DirName(path));
  qb::testing::ExpectUsersOnly(path);
}

TEST_F(TrayCommandTest, NoCacheFolderMeansNoLogFile) {
#ifdef _WIN32
  qb::testing::SetEnv("LocalAppData", "");
#else
  qb::testing::SetEnv("XDG_CACHE_HOME", "relative/path");
#endif
  EXPECT_FALSE(logDir().ok());
  auto [file, path] = openLogFile();
  EXPECT_FALSE(file);
  EXPECT_EQ(path, "");
}

// Before OneTrayPerUser, which keeps the tray's name for the rest of the process.
TEST_F(TrayCommandTest, AutostartHonoursThePreference) {
  ASSERT_FALSE(tray::SetStartAtLogin(false));
  Outcome r = runMain({"tray", "-autostart"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(base::FileSize(logPath()));
  // Has to come after the run. A tray that finds the name taken ends with the same status, silence
  // and missing log, so taking it earlier would hide whether the preference ended the run.
  EXPECT_TRUE(acquireTraySingleton()) << "the quiet end did not take the tray's name";
  ASSERT_FALSE(tray::SetStartAtLogin(true));  // back to the default for later tests
}

TEST_F(TrayCommandTest, OneTrayPerUser) {
  EXPECT_TRUE(acquireTraySingleton());
  EXPECT_FALSE(acquireTraySingleton());
  // A second tray ends at once, quietly, with status 0 and no log.
  Outcome r = runMain({"tray", "-config", home.Join("none.json")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(base::FileSize(logPath()));
}

TEST_F(TrayCommandTest, Flags) {
  Outcome help = runMain({"tray", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.err.find("Usage of tray:"), std::string::npos);
  for (const char* text :
       {"path to the agent config file", "Quillbridge API base URL (used for enrollment)",
        "launched at login; exit quietly if Start at login is off",
        "version sidecar for the update check; empty hides the menu item"}) {
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
  }
  Outcome bad = runMain({"tray", "-nope"});
  EXPECT_EQ(bad.status, 2);
  // rfind with position 0 can match at the very start alone, so this tests a prefix: the error
  // line first, then the usage.
  EXPECT_EQ(bad.err.rfind("flag provided but not defined: -nope\nUsage of tray:\n", 0), 0u);
}

// Not on Windows: the tray lock there is a session-wide mutex that another
// test's tray may hold at the same time.
#ifndef _WIN32
TEST_F(TrayCommandTest, SpoolerFailureEndsAfterTheExitActions) {
  std::string out, err;
  Streams io{[&](std::string_view s) { out += s; }, [&](std::string_view s) { err += s; }};
  base::Error failed = runTray({"-config", home.Join("none.json")}, io, [](base::LoggerPtr) {
    return base::Result<std::shared_ptr<spooler::Spooler>>(base::Error::New("no spooler here"));
  });
  EXPECT_EQ(failed.Message(), "no spooler here");
  // The newline alone shows that the log was open by the time the run ended, and that the error
  // went to the caller instead of into the log.
  EXPECT_EQ(base::ReadFile(logPath()).value(), "\n") << "the run's end is marked in the log";
}
#endif

// The tray is only assembled here, never run: the spooler is not used.
class UnusedSpooler : public spooler::Spooler {
 public:
  base::Error Cancel(const base::ContextPtr&, const std::string&) override { return {}; }
  base::Result<std::vector<spooler::DiscoveredPrinter>> ListPrinters(
      const base::ContextPtr&) override {
    return std::vector<spooler::DiscoveredPrinter>{};
  }
  base::Result<spooler::SpoolStatus> Status(const base::ContextPtr&, const std::string&) override {
    return spooler::SpoolStatus::kDone;
  }
  base::Result<std::string> Submit(const base::ContextPtr&,
                                   const spooler::SubmitRequest&) override {
    return std::string("1:p");
  }
};

class NewTrayUITest : public TrayCommandTest {
 protected:
  // Declared before logger, whose sink appends to it, so that it is built first and destroyed last
  // of the two.
  std::string logged;
  base::LoggerPtr logger = base::Logger::New([this](std::string_view l) { logged += l; });
  std::shared_ptr<spooler::Spooler> spooler = std::make_shared<UnusedSpooler>();
};

TEST_F(NewTrayUITest, NotEnrolledGetsTheEnrollmentPage) {
  TrayFlags flags{home.Join("missing.json"), "https://api.example/", ""};
  auto ui = newTrayUI(flags, logger, spooler, "desk-7");
  EXPECT_FALSE(ui->Agent);
  ASSERT_TRUE(ui->Enroller);
  EXPECT_EQ(ui->Enroller->ServerURL, "https://api.example/");
  EXPECT_EQ(ui->Enroller->ConfigPath, flags.config);
  EXPECT_EQ(ui->Enroller->Version, build::kVersion);
  EXPECT_EQ(ui->Enroller->Hostname, "desk-7");
  EXPECT_FALSE(ui->Updates) << "an empty update URL hides the item";
  EXPECT_EQ(ui->Version, build::kVersion);
  EXPECT_EQ(ui->DeviceName, "desk-7");
  EXPECT_EQ(ui->DashboardURL, build::kDashboardURL);
  EXPECT_TRUE(ui->NewAgent);
  EXPECT_EQ(logged, "") << "nothing is logged without a configuration";
}

TEST_F(NewTrayUITest, EnrolledStartsWithAnAgent) {
  std::string path = home.Join("agent.json");
  // The slash in the password is the hard case: by the URL standard the host part ends at the
  // first slash, so a plain parser would take "ops:pa" for host and port and leave the password in
  // view. The space in the device ID makes the log quote the value.
  ASSERT_FALSE(
      agent::SaveConfig(path, agent::Config{"https://ops:pa/ss@api.example//", "qbd_x", "dev 9"}));
  // Once enrolled, the saved server wins over the flag: the log line below names api.example, not
  // the flag's address.
  auto ui = newTrayUI(TrayFlags{path, "https://ignored", "https://dl.example/qbagent-latest.json"},
                      logger, spooler, "desk-7");
  EXPECT_TRUE(ui->Agent);
  EXPECT_FALSE(ui->Enroller);
  ASSERT_TRUE(ui->Updates);
  EXPECT_EQ(ui->Updates->URL, "https://dl.example/qbagent-latest.json");
  EXPECT_EQ(ui->Updates->Current, build::kVersion);
  EXPECT_FALSE(ui->Updates->HTTP);
  EXPECT_NE(
      logged.find(std::string(" level=INFO msg=\"starting tray\" version=") + build::kVersion +
                  " server=https://xxxxx@api.example// device_id=\"dev 9\"\n"),
      std::string::npos)
      << logged;
  EXPECT_EQ(logged.find("pa/ss"), std::string::npos) << "the server's password stays out";
}

}  // namespace
}  // namespace qb::cmd
