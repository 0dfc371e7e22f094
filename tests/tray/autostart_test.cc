// "Start at login" of the real program on a Linux desktop, seen from a panel
// on a private session bus: the first tray a user starts writes the
// autostart entry, the menu item removes and writes it again, the entry run
// as a desktop session runs it (GLib's `gio launch`) starts the tray, and
// with the entry removed `tray -autostart` ends at once. The program lives
// in a folder whose name the entry's Exec key must quote.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "tray/private_session_bus.h"

namespace qb::tray {
namespace {

using namespace std::string_literals;
using testing::MenuValue;
using testing::PanelConnection;

// Space, quotes, $ and \ : each needs the Exec key's quoting.
constexpr char kOddFolder[] = R"(Quillbridge's "apps" $HOME \ x)";

// A program started by the test, killed with it when still running.
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      FILE* out = fopen(output.c_str(), "a");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      execv(argv[0], argv.data());
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << "cannot start " << args[0];
  }
  ~Process() { Kill(pid_); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status, or nothing when it still runs after `limit`.
  std::optional<int> Wait(std::chrono::seconds limit) { return WaitFor(pid_, limit); }

  // Waits for a child of this process (also one it adopted as subreaper).
  static std::optional<int> WaitFor(pid_t& pid, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid > 0) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (r < 0 || std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }
  static void Kill(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }

 private:
  pid_t pid_ = 0;
};

class AutostartTest : public ::testing::Test {
 protected:
  qb::testing::TempDir home;
  testing::PrivateBusDaemon daemon;
  std::unique_ptr<PanelConnection> panel;
  std::string program = base::JoinPath(home.Join(kOddFolder), "qbagent");
  std::string entry = home.Join("config/autostart/qbagent.desktop");
  std::string output = home.Join("trays.log");
  pid_t adopted = 0;  // a tray started by gio launch, once known

  void SetUp() override {
    ASSERT_FALSE(daemon.Address().empty());
    // Every per-user folder in the test's own; the update check fails at once.
    for (const auto& [name, value] : {std::pair{"HOME", home.path()},
                                      {"XDG_CONFIG_HOME", home.Join("config")},
                                      {"XDG_CACHE_HOME", home.Join("cache")},
                                      {"XDG_RUNTIME_DIR", home.path()},
                                      {"DBUS_SESSION_BUS_ADDRESS", daemon.Address()},
                                      {"https_proxy", "http://127.0.0.1:9"},
                                      {"http_proxy", "http://127.0.0.1:9"}}) {
      qb::testing::SetEnv(name, value);
    }
    panel = std::make_unique<PanelConnection>(daemon.Address());
    panel->OwnWatcherName();
    ASSERT_FALSE(base::MkdirAll(home.Join(kOddFolder), 0755));
    // A second name for the program: /proc/self/exe, which the entry is
    // written from, then names this folder (a symbolic link would not).
    ASSERT_EQ(link(QB_AGENT_EXE, program.c_str()), 0) << strerror(errno);
    // Trays that gio launch started end up as children of this process.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  void TearDown() override {
    Process::Kill(adopted);
    if (HasFailure()) {
      auto log = base::ReadFile(output);
      if (log.ok()) std::cerr << "the trays' output:\n" << *log;
    }
  }

  // The item of the tray that registered as number `count`.
  std::string waitForTray(size_t count) {
    EXPECT_TRUE(panel->Pump([&] { return panel->Registrations().size() >= count; }))
        << "no tray registered with the panel";
    return panel->Registrations().size() < count ? "" : panel->Registrations()[count - 1].service;
  }

  std::string menuPath(const std::string& item) {
    auto reply = panel->Call(item, PanelConnection::kItemPath, "org.freedesktop.DBus.Properties",
                             "Get", "ss", PanelConnection::kItemInterface, "Menu");
    const char* path = "";
    if (reply.ok()) sd_bus_message_read(reply->get(), "v", "o", &path);
    EXPECT_TRUE(reply.ok()) << reply.error().Message();
    return path;
  }

  // The menu item with this label, or -1.
  int32_t itemLabelled(const std::string& item, const std::string& path, const std::string& label) {
    auto layout = panel->Layout(item, path);
    if (!layout.ok()) return -1;
    for (const auto& child : layout->children) {
      auto it = child.props.find("label");
      if (it != child.props.end() && it->second == MenuValue(label)) return child.id;
    }
    return -1;
  }

  MenuValue toggleState(const std::string& item, const std::string& path, int32_t id) {
    auto layout = panel->Layout(item, path);
    if (!layout.ok() || !layout->Child(id) || !layout->Child(id)->props.count("toggle-state")) {
      return {};
    }
    return layout->Child(id)->props.at("toggle-state");
  }

  void click(const std::string& item, const std::string& path, int32_t id) {
    auto reply = panel->Call(item, path, PanelConnection::kMenuInterface, "Event", "isvu", id,
                             "clicked", "i", 0, 0u);
    EXPECT_TRUE(reply.ok()) << reply.error().Message();
  }

  // Clicks "Start at login" and waits for the check to follow.
  void toggleStartAtLogin(const std::string& item, bool wantOn) {
    std::string path = menuPath(item);
    int32_t login = itemLabelled(item, path, "Start at login");
    ASSERT_GE(login, 0) << "no Start at login item";
    click(item, path, login);
    EXPECT_TRUE(panel->Pump([&] {
      return toggleState(item, path, login) == MenuValue(int32_t{wantOn ? 1 : 0});
    })) << "the check did not change";
  }

  void quit(const std::string& item) {
    std::string path = menuPath(item);
    int32_t id = itemLabelled(item, path, "Quit");
    ASSERT_GE(id, 0) << "no Quit item";
    click(item, path, id);
  }

  pid_t pidOf(const std::string& busName) {
    auto reply =
        panel->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "GetConnectionUnixProcessID", "s", busName.c_str());
    uint32_t pid = 0;
    if (reply.ok()) sd_bus_message_read(reply->get(), "u", &pid);
    EXPECT_TRUE(reply.ok()) << reply.error().Message();
    return static_cast<pid_t>(pid);
  }

  MenuValue startAtLoginCheck(const std::string& item) {
    std::string path = menuPath(item);
    return toggleState(item, path, itemLabelled(item, path, "Start at login"));
  }

  // The first tray of a user who never chose, its bus name in `item`: it
  // comes up with Start at login checked and the entry written.
  std::unique_ptr<Process> startFirstTray(std::string& item) {
    auto tray = std::make_unique<Process>(std::vector<std::string>{program, "tray"}, output);
    item = waitForTray(1);
    if (item.empty()) return tray;
    EXPECT_EQ(startAtLoginCheck(item), MenuValue(int32_t{1})) << "never chosen: on";
    EXPECT_TRUE(base::FileSize(entry)) << "the first tray wrote no autostart entry";
    return tray;
  }
};

TEST_F(AutostartTest, TheMenuItemWritesAndRemovesTheEntry) {
  std::string item;
  auto tray = startFirstTray(item);
  ASSERT_FALSE(item.empty());

  auto text = base::ReadFile(entry);
  ASSERT_TRUE(text.ok());
  std::string folder = home.path();
  EXPECT_NE(
      text->find("\nExec=\"" + folder +
                 R"(/Quillbridge's \\"apps\\" \\$HOME \\\\ x/qbagent" tray -autostart)" + "\n"),
      std::string::npos)
      << *text;
  EXPECT_NE(
      text->find("\nTryExec=" + folder + R"(/Quillbridge's "apps" $HOME \\ x/qbagent)" + "\n"),
      std::string::npos)
      << *text;
  // The build requires the tool where prerequisites are required.
  if (std::string(QB_DESKTOP_FILE_VALIDATE).empty()) {
    std::cerr << "desktop-file-validate is not installed: the entry is not validated\n";
  } else {
    std::string log = home.Join("validate.log");
    int rc =
        std::system(("'" QB_DESKTOP_FILE_VALIDATE "' '" + entry + "' >'" + log + "' 2>&1").c_str());
    EXPECT_EQ(rc, 0) << base::ReadFile(log).value();
    EXPECT_EQ(base::ReadFile(log).value(), "") << "desktop-file-validate's remarks";
  }

  toggleStartAtLogin(item, false);
  EXPECT_FALSE(base::FileSize(entry)) << "Start at login off left the entry";
  toggleStartAtLogin(item, true);
  EXPECT_EQ(base::ReadFile(entry).value(), *text) << "Start at login on wrote another entry";

  quit(item);
  EXPECT_EQ(tray->Wait(std::chrono::seconds(20)), 0) << "the tray did not quit cleanly";
  EXPECT_TRUE(base::FileSize(entry)) << "the entry is the user's choice, kept after Quit";
}

TEST_F(AutostartTest, TheEntryStartsTheTrayAndWithoutItAutostartEndsAtOnce) {
  if (std::string(QB_GIO).empty()) GTEST_SKIP() << "gio is not installed (libglib2.0-bin)";
  {
    std::string first;
    auto tray = startFirstTray(first);
    ASSERT_FALSE(first.empty());
    quit(first);
    ASSERT_EQ(tray->Wait(std::chrono::seconds(20)), 0) << "the first tray did not quit cleanly";
  }
  // What the session does at login.
  std::string launch = "'" QB_GIO "' launch '" + entry + "' >>'" + output + "' 2>&1";
  ASSERT_EQ(std::system(launch.c_str()), 0) << "gio launch failed";
  std::string item = waitForTray(2);
  ASSERT_FALSE(item.empty());
  adopted = pidOf(panel->Registrations()[1].sender);
  ASSERT_GT(adopted, 0);
  auto cmdline = base::ReadFile("/proc/" + std::to_string(adopted) + "/cmdline");
  ASSERT_TRUE(cmdline.ok());
  EXPECT_EQ(*cmdline, program + "\0tray\0-autostart\0"s);

  // Off from its menu: at the next login nothing starts the tray, and a
  // `tray -autostart` started anyway ends at once, quietly, without an icon.
  toggleStartAtLogin(item, false);
  quit(item);
  EXPECT_EQ(Process::WaitFor(adopted, std::chrono::seconds(20)), 0)
      << "the tray did not quit cleanly";
  ASSERT_FALSE(base::FileSize(entry));
  std::string lateOutput = home.Join("late.log");
  Process late({program, "tray", "-autostart"}, lateOutput);
  EXPECT_EQ(late.Wait(std::chrono::seconds(20)), 0)
      << "tray -autostart ran with Start at login off";
  EXPECT_EQ(base::ReadFile(lateOutput).value(), "");
  auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  panel->Pump([&] { return std::chrono::steady_clock::now() > settled; });
  EXPECT_EQ(panel->Registrations().size(), 2u) << "tray -autostart showed an icon";
}

}  // namespace
}  // namespace qb::tray
