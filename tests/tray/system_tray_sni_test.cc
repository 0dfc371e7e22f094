// The Linux tray on a private session bus, seen from the panel's side: the
// test's connection is the desktop's StatusNotifierWatcher and reads the item
// and its menu as a panel does; the tray runs on a thread of its own, and
// other threads change it as the tray's event loop would.
#include "tray/system_tray_sni.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "support/env.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tray/icon.h"
#include "tray/private_session_bus.h"

namespace qb::tray {
namespace {

using namespace std::string_literals;
using testing::MenuNode;
using testing::MenuProps;
using testing::PanelConnection;

// A tray running on its own thread, its clicks recorded. Quits on destruction.
class RunningTray {
 public:
  RunningTray(std::unique_ptr<Tray> tray, std::function<void(Tray&)> onReady)
      : tray_(std::move(tray)) {
    thread_ = std::thread([this, onReady] {
      base::Error err = tray_->Run(
          [&] {
            onReady(*tray_);
            std::lock_guard<std::mutex> lock(mu_);
            ready_ = true;
            cv_.notify_all();
          },
          [this](ItemID id) {
            std::lock_guard<std::mutex> lock(mu_);
            clicks_.push_back(id);
            clickedOnRunThread_ = clickedOnRunThread_ && std::this_thread::get_id() == runThread_;
            cv_.notify_all();
          });
      std::lock_guard<std::mutex> lock(mu_);
      result_ = err;
      ended_ = true;
      cv_.notify_all();
    });
    std::lock_guard<std::mutex> lock(mu_);
    runThread_ = thread_.get_id();
  }
  ~RunningTray() { (void)Stop(); }

  Tray& operator*() { return *tray_; }
  Tray* operator->() { return tray_.get(); }

  bool WaitReady() {
    return waitFor([this] { return ready_; });
  }
  bool WaitClicked(ItemID id) {
    return waitFor([&] { return std::find(clicks_.begin(), clicks_.end(), id) != clicks_.end(); });
  }
  std::vector<ItemID> Clicks() {
    std::lock_guard<std::mutex> lock(mu_);
    return clicks_;
  }
  bool ClickedOnRunThread() {
    std::lock_guard<std::mutex> lock(mu_);
    return clickedOnRunThread_;
  }
  // Quits and waits for Run: its result, or a failure when Run hangs.
  base::Error Stop() {
    if (!thread_.joinable()) return result_;
    tray_->Quit();
    if (!waitFor([this] { return ended_; })) {
      ADD_FAILURE() << "Run did not return after Quit";
      thread_.detach();
      return base::Error::New("Run hangs");
    }
    thread_.join();
    return result_;
  }

 private:
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), pred);
  }

  std::unique_ptr<Tray> tray_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false, ended_ = false, clickedOnRunThread_ = true;
  std::thread::id runThread_;
  std::vector<ItemID> clicks_;
  base::Error result_;
};

class SniTrayTest : public ::testing::Test {
 protected:
  testing::PrivateBusDaemon daemon;
  testing::LogCapture log;
  std::unique_ptr<PanelConnection> panel;

  void SetUp() override {
    ASSERT_FALSE(daemon.Address().empty());
    testing::SetEnv("DBUS_SESSION_BUS_ADDRESS", daemon.Address());
    panel = std::make_unique<PanelConnection>(daemon.Address());
  }

  std::unique_ptr<RunningTray> start(std::function<void(Tray&)> onReady) {
    auto t = std::make_unique<RunningTray>(NewStatusNotifierTray(log.Logger()), onReady);
    EXPECT_TRUE(t->WaitReady());
    return t;
  }

  // The bus name of the item the watcher heard of last.
  std::string waitForRegistration(size_t count = 1) {
    EXPECT_TRUE(panel->Pump([&] { return panel->Registrations().size() >= count; }))
        << "the tray did not register with the watcher";
    return panel->Registrations().empty() ? "" : panel->Registrations().back().service;
  }

  std::string menuPath(const std::string& item) {
    auto reply = panel->Call(item, PanelConnection::kItemPath, "org.freedesktop.DBus.Properties",
                             "Get", "ss", PanelConnection::kItemInterface, "Menu");
    const char* path = "";
    if (reply.ok()) sd_bus_message_read(reply->get(), "v", "o", &path);
    EXPECT_TRUE(reply.ok()) << reply.error().Message();
    return path;
  }

  bool waitForSignal(const std::string& member) {
    return panel->Pump([&] {
      for (const auto& s : panel->Signals()) {
        if (s.member == member) return true;
      }
      return false;
    });
  }

  // Pumps until an ItemsPropertiesUpdated carries `value` for the item's `prop`.
  bool waitForUpdate(ItemID id, const std::string& prop, const testing::MenuValue& value) {
    return panel->Pump([&] {
      for (const auto& s : panel->Signals()) {
        auto it = s.updated.find(id);
        if (it != s.updated.end() && it->second.count(prop) && it->second.at(prop) == value) {
          return true;
        }
      }
      return false;
    });
  }
};

// A property of an item of the layout; monostate when either is missing.
testing::MenuValue propertyOf(const MenuNode& root, ItemID id, const std::string& name) {
  const MenuNode* node = root.Child(id);
  if (!node || !node->props.count(name)) return {};
  return node->props.at(name);
}

// The pixel at (x, y) of an IconPixmap image, read back as RGBA.
Rgba pixel(const testing::IconImage& img, int x, int y) {
  const uint8_t* p = &img.argb[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[1], p[2], p[3], p[0]};
}

// Where the image differs from the drawing, as text; empty when it does not.
std::string differences(const testing::IconImage& img, const Canvas& want) {
  if (img.width != want.size || img.height != want.size ||
      img.argb.size() != static_cast<size_t>(img.width) * img.height * 4) {
    return "size " + std::to_string(img.width) + "x" + std::to_string(img.height);
  }
  for (int y = 0; y < want.size; ++y) {
    for (int x = 0; x < want.size; ++x) {
      Rgba got = pixel(img, x, y), w = want.at(x, y);
      if (got != w) {
        return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " +
               std::to_string(got.r) + "," + std::to_string(got.g) + "," + std::to_string(got.b) +
               "," + std::to_string(got.a) + ", not " + std::to_string(w.r) + "," +
               std::to_string(w.g) + "," + std::to_string(w.b) + "," + std::to_string(w.a);
      }
    }
  }
  return "";
}

TEST_F(SniTrayTest, RegistersAndShowsItsTitleTooltipAndIcon) {
  panel->OwnWatcherName();
  auto running = start([](Tray& t) {
    t.SetTooltip("Quillbridge Agent v0.1.10");
    t.SetIcon(trayIcons().at(iconConnected));
    t.AddItem("Quit", "");
  });
  Tray& tray = **running;
  std::string item = waitForRegistration();
  ASSERT_TRUE(std::regex_match(
      item, std::regex("org\\.kde\\.StatusNotifierItem-" + std::to_string(getpid()) + "-\\d+")))
      << item;
  EXPECT_EQ(panel->Registrations()[0].sender, panel->Owner(item))
      << "the name registered belongs to another connection";

  const std::pair<const char*, std::string> texts[] = {
      {"Category", "ApplicationStatus"},
      {"Id", "qbagent"},
      {"Title", "Quillbridge Agent"},
      {"Status", "Active"},
      {"IconName", ""},
  };
  for (const auto& [name, want] : texts) {
    EXPECT_EQ(panel->StringProperty(item, PanelConnection::kItemPath,
                                    PanelConnection::kItemInterface, name),
              want)
        << name;
  }
  EXPECT_TRUE(panel->TrivialProperty<int>(item, PanelConnection::kItemPath,
                                          PanelConnection::kItemInterface, "ItemIsMenu", 'b'));
  EXPECT_EQ(panel->ToolTip(item).title, "Quillbridge Agent v0.1.10");
  auto icon = panel->IconPixmap(item);
  ASSERT_EQ(icon.size(), 1u);
  EXPECT_EQ(differences(icon[0], markCanvas(dotColors.at(iconConnected))), "");
  // The status dot and the green square, where a byte-order slip shows.
  EXPECT_EQ(pixel(icon[0], 24, 24), dotColors.at(iconConnected));
  EXPECT_EQ(pixel(icon[0], 2, 16), kBackground);

  // Changes from another thread reach the panel as signals and new values.
  panel->Signals().clear();
  tray.SetIcon(trayIcons().at(iconPrinting));
  tray.SetTooltip("Quillbridge Agent — printing");
  ASSERT_TRUE(waitForSignal("NewIcon"));
  ASSERT_TRUE(waitForSignal("NewToolTip"));
  icon = panel->IconPixmap(item);
  ASSERT_EQ(icon.size(), 1u);
  EXPECT_EQ(differences(icon[0], markCanvas(dotColors.at(iconPrinting))), "");
  EXPECT_EQ(panel->ToolTip(item).title, "Quillbridge Agent — printing");

  // Quit takes the icon away: the panel sees the name go (once the daemon
  // has noticed the closed connection).
  EXPECT_FALSE(running->Stop());
  EXPECT_TRUE(panel->Pump([&] { return !panel->HasOwner(item); }));
}

TEST_F(SniTrayTest, MenuShowsEveryChange) {
  panel->OwnWatcherName();
  ItemID status = 0, printer = 0, login = 0, quit = 0;
  auto running = start([&](Tray& t) {
    status = t.AddItem("Connected", "");
    printer = t.AddItem("Printer_1 & Labels", "Prints the labels");
    t.AddSeparator();
    login = t.AddCheckItem("Start at login", "Run the agent when you sign in", true);
    quit = t.AddItem("Quit", "");
  });
  Tray& tray = **running;
  std::string item = waitForRegistration();
  std::string path = menuPath(item);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(panel->TrivialProperty<uint32_t>(item, path.c_str(), PanelConnection::kMenuInterface,
                                             "Version", 'u'),
            3u);

  uint32_t revision = 0;
  auto root = panel->Layout(item, path, &revision);
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(root->id, 0);
  EXPECT_EQ(root->props.at("children-display"), testing::MenuValue("submenu"s));
  const std::vector<std::pair<int32_t, MenuProps>> want = {
      {status, {{"label", "Connected"s}, {"enabled", true}, {"visible", true}}},
      {printer,
       {{"label", "Printer__1 & Labels"s},
        {"enabled", true},
        {"visible", true},
        {"accessible-desc", "Prints the labels"s}}},
      {printer + 1, {{"type", "separator"s}, {"visible", true}}},
      {login,
       {{"label", "Start at login"s},
        {"enabled", true},
        {"visible", true},
        {"accessible-desc", "Run the agent when you sign in"s},
        {"toggle-type", "checkmark"s},
        {"toggle-state", int32_t{1}}}},
      {quit, {{"label", "Quit"s}, {"enabled", true}, {"visible", true}}},
  };
  ASSERT_EQ(root->children.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(root->children[i].id, want[i].first);
    EXPECT_EQ(root->children[i].props, want[i].second) << "item " << want[i].first;
    EXPECT_TRUE(root->children[i].children.empty());
  }

  // The panel hears of the menu the tray built. (Until it has, a change
  // could ride on that LayoutUpdated instead of ItemsPropertiesUpdated.)
  ASSERT_TRUE(waitForSignal("LayoutUpdated"));

  // Each change, made from another thread, reaches the panel in
  // ItemsPropertiesUpdated and in the next GetLayout.
  struct Change {
    const char* what;
    std::function<void(Tray&)> apply;
    ItemID id;
    std::string prop;
    testing::MenuValue value;
  };
  const Change changes[] = {
      {"Disable", [&](Tray& t) { t.Disable(status); }, status, "enabled", false},
      {"Hide", [&](Tray& t) { t.Hide(quit); }, quit, "visible", false},
      {"SetTitle", [&](Tray& t) { t.SetTitle(status, "Printing_now"); }, status, "label",
       "Printing__now"s},
      {"Uncheck", [&](Tray& t) { t.Uncheck(login); }, login, "toggle-state", int32_t{0}},
      {"Check", [&](Tray& t) { t.Check(login); }, login, "toggle-state", int32_t{1}},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    panel->Signals().clear();
    std::thread([&] { c.apply(tray); }).join();
    EXPECT_TRUE(waitForUpdate(c.id, c.prop, c.value));
    auto now = panel->Layout(item, path);
    ASSERT_TRUE(now.ok()) << now.error().Message();
    const MenuNode* node = now->Child(c.id);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->props.count(c.prop));
    EXPECT_EQ(node->props.at(c.prop), c.value);
  }
  EXPECT_TRUE(tray.Checked(login));

  // A new item changes the layout: a new revision, and the item in it.
  panel->Signals().clear();
  ItemID late = tray.AddItem("Update to v0.2.0", "");
  ASSERT_TRUE(waitForSignal("LayoutUpdated"));
  uint32_t later = 0;
  auto grown = panel->Layout(item, path, &later);
  ASSERT_TRUE(grown.ok()) << grown.error().Message();
  EXPECT_GT(later, revision);
  ASSERT_NE(grown->Child(late), nullptr);
  EXPECT_EQ(grown->Child(late)->props.at("label"), testing::MenuValue("Update to v0.2.0"s));
}

TEST_F(SniTrayTest, OnlyClicksOnItemsTheUserCanClickReachOnClick) {
  panel->OwnWatcherName();
  ItemID dashboard = 0, disabled = 0, separator = 0, hidden = 0, quit = 0;
  auto running = start([&](Tray& t) {
    dashboard = t.AddItem("Open dashboard", "");
    disabled = t.AddItem("Connected", "");
    t.Disable(disabled);
    t.AddSeparator();
    separator = disabled + 1;
    hidden = t.AddItem("Enroll this device…", "");
    t.Hide(hidden);
    quit = t.AddItem("Quit", "");
  });
  std::string item = waitForRegistration();
  std::string path = menuPath(item);

  struct Event {
    ItemID id;
    const char* eventId;
  };
  const Event events[] = {
      {disabled, "clicked"},  {separator, "clicked"}, {hidden, "clicked"},
      {dashboard, "hovered"}, {dashboard, "opened"},  {dashboard, "clicked"},
  };
  for (const Event& e : events) {
    auto reply = panel->Call(item, path, PanelConnection::kMenuInterface, "Event", "isvu", e.id,
                             e.eventId, "i", 0, 0u);
    EXPECT_TRUE(reply.ok()) << e.id << " " << e.eventId << ": " << reply.error().Message();
  }
  // A panel may send a group: the unknown item comes back as an error, the
  // others are taken.
  auto group =
      panel->Call(item, path, PanelConnection::kMenuInterface, "EventGroup", "a(isvu)", 3, disabled,
                  "clicked", "i", 0, 0u, 99, "clicked", "i", 0, 0u, quit, "clicked", "i", 0, 0u);
  ASSERT_TRUE(group.ok()) << group.error().Message();
  const void* errors = nullptr;
  size_t size = 0;
  ASSERT_GE(sd_bus_message_read_array(group->get(), 'i', &errors, &size), 0);
  ASSERT_EQ(size, sizeof(int32_t));
  EXPECT_EQ(*static_cast<const int32_t*>(errors), 99);
  EXPECT_FALSE(panel
                   ->Call(item, path, PanelConnection::kMenuInterface, "Event", "isvu", 99,
                          "clicked", "i", 0, 0u)
                   .ok());

  // The last click sent comes last: anything wrongly let through came before it.
  ASSERT_TRUE(running->WaitClicked(quit));
  EXPECT_EQ(running->Clicks(), (std::vector<ItemID>{dashboard, quit}));
  EXPECT_TRUE(running->ClickedOnRunThread());
}

TEST_F(SniTrayTest, RegistersOnceWithEveryWatcherThatAppears) {
  // No panel yet, as at login: the tray comes up all the same.
  auto running = start([](Tray& t) { t.AddItem("Quit", ""); });
  std::string first;
  // A panel starts, and restarts: only the tray's watch on the name can
  // reach the new one.
  for (size_t watchers = 1; watchers <= 2; ++watchers) {
    SCOPED_TRACE(watchers);
    if (watchers > 1) panel->ReleaseWatcherName();
    panel->OwnWatcherName();
    std::string item = waitForRegistration(watchers);
    if (first.empty()) first = item;
    EXPECT_EQ(item, first);
    // A call the tray answers after it has acted on the watcher's arrival,
    // then a signal it sends after that answer: a second registration would
    // have come before the signal.
    EXPECT_NE(menuPath(item), "");
    panel->Signals().clear();
    (*running)->SetTooltip("watcher " + std::to_string(watchers));
    ASSERT_TRUE(waitForSignal("NewToolTip"));
    EXPECT_EQ(panel->Registrations().size(), watchers);
  }
}

// Where there is no session bus, or it cannot be reached, the tray runs as
// the headless one: the same Run and Quit, the menu state kept, nothing said
// above Info.
TEST_F(SniTrayTest, RunsWithoutAnIconWhereNoSessionBusAnswers) {
  testing::TempDir empty;
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"no bus address",
       [] {
         testing::UnsetEnv("DBUS_SESSION_BUS_ADDRESS");
         testing::SetEnv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
       }},
      {"nobody at the address",
       [&] { testing::SetEnv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + empty.Join("bus")); }},
      {"a live bus and no panel",
       [&] { testing::SetEnv("DBUS_SESSION_BUS_ADDRESS", daemon.Address()); }},
  };
  for (const auto& [name, setEnv] : cases) {
    SCOPED_TRACE(name);
    setEnv();
    ItemID login = 0;
    RunningTray tray(NewStatusNotifierTray(log.Logger()), [&](Tray& t) {
      t.AddItem("Connected", "");
      t.AddSeparator();
      login = t.AddCheckItem("Start at login", "", true);
    });
    ASSERT_TRUE(tray.WaitReady());
    EXPECT_TRUE(tray->Checked(login));
    std::thread([&] { tray->Uncheck(login); }).join();
    EXPECT_FALSE(tray->Checked(login));
    std::thread([&] { tray->Check(login); }).join();
    EXPECT_TRUE(tray->Checked(login));
    EXPECT_FALSE(tray.Stop());
  }
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("level=WARN"), std::string::npos) << line;
    EXPECT_EQ(line.find("level=ERROR"), std::string::npos) << line;
  }
}

// Quit before Run, during it or right after the icon is up: Run returns, and
// onReady never runs when Quit came first.
TEST_F(SniTrayTest, QuitAtAnyMomentEndsRun) {
  for (bool bus : {true, false}) {
    SCOPED_TRACE(bus ? "with a session bus" : "without one");
    if (bus) {
      testing::SetEnv("DBUS_SESSION_BUS_ADDRESS", daemon.Address());
    } else {
      testing::UnsetEnv("DBUS_SESSION_BUS_ADDRESS");
      testing::SetEnv("XDG_RUNTIME_DIR", "/nonexistent-runtime-dir");
    }
    auto early = NewStatusNotifierTray(log.Logger());
    early->Quit();
    bool readied = false;
    EXPECT_FALSE(early->Run([&] { readied = true; }, [](ItemID) {}));
    EXPECT_FALSE(readied);

    for (int round = 0; round < 20; ++round) {
      auto tray = NewStatusNotifierTray(log.Logger());
      auto run = std::async(std::launch::async, [&] {
        return tray->Run([&] { tray->AddItem("Quit", ""); }, [](ItemID) {});
      });
      if (round % 2) std::this_thread::sleep_for(std::chrono::milliseconds(round));
      tray->Quit();
      ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "round " << round;
      EXPECT_FALSE(run.get());
    }
  }
}

// The panel reads while threads change everything at once; the last state
// set is the one the panel ends up with.
TEST_F(SniTrayTest, PanelSeesTheLastChangeOfManyThreads) {
  panel->OwnWatcherName();
  ItemID status = 0, login = 0;
  auto running = start([&](Tray& t) {
    status = t.AddItem("Connected", "");
    login = t.AddCheckItem("Start at login", "", false);
  });
  Tray& tray = **running;
  std::string item = waitForRegistration();
  std::string path = menuPath(item);

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        tray.SetTitle(status, "Printing job " + std::to_string(i));
        if (i % 2) {
          tray.Check(login);
        } else {
          tray.Uncheck(login);
        }
        tray.SetTooltip("Quillbridge Agent " + std::to_string(w * 1000 + i));
        tray.SetIcon(trayIcons().at(i % 2 ? iconPrinting : iconConnected));
        if (i % 50 == 0) tray.AddItem("Printer " + std::to_string(i), "");
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    auto layout = panel->Layout(item, path);
    ASSERT_TRUE(layout.ok()) << layout.error().Message();
    ASSERT_NE(layout->Child(status), nullptr);
    panel->IconPixmap(item);
    panel->ToolTip(item);
    (void)panel->Call(item, path, PanelConnection::kMenuInterface, "Event", "isvu", status,
                      "clicked", "i", 0, 0u);
    panel->Pump([] { return true; });
  }
  stop = true;
  for (auto& w : writers) w.join();

  tray.SetTitle(status, "Idle");
  tray.Uncheck(login);
  tray.SetIcon(trayIcons().at(iconDisconnected));
  EXPECT_TRUE(panel->Pump([&] {
    auto layout = panel->Layout(item, path);
    return layout.ok() && propertyOf(*layout, status, "label") == testing::MenuValue("Idle"s) &&
           propertyOf(*layout, login, "toggle-state") == testing::MenuValue(int32_t{0});
  }));
  auto icon = panel->IconPixmap(item);
  ASSERT_EQ(icon.size(), 1u);
  EXPECT_EQ(differences(icon[0], markCanvas(dotColors.at(iconDisconnected))), "");
  EXPECT_FALSE(running->Stop());
}

}  // namespace
}  // namespace qb::tray
