// The tray's event loop, driven through a fake tray, a hand-moved clock, a
// scripted agent and a scripted sidecar server.
#include "tray/ui.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <atomic>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/file.h"
#include "build_config.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "tray/fake_tray.h"
#include "tray/http_fetch.h"
#include "update/fake_http.h"

namespace qb::tray {
namespace {

using namespace std::chrono;
using testing::FakeAgent;
using testing::FakeHttpClient;
using testing::FakeTray;
using testing::ManualClock;
using State = FakeTray::State;

const std::string kCheckItem = "Check for updates…";
// Separators and hidden items count too: two status lines, a separator and the enroll item come
// before it. The place stays the same while the title changes, so History can follow the item by
// it.
constexpr size_t kUpdateIndex = 4;  // the update item's place in the menu
const std::string kEnrollItem = "Enroll this device…";

// The path of a file:// URL that RedirectFile made.
std::string pathOfFileURL(const std::string& url) {
#ifdef _WIN32
  const std::string prefix = "file:///";
#else
  const std::string prefix = "file://";
#endif
  if (url.rfind(prefix, 0) != 0) return "";
  return unescapeQuery(url.substr(prefix.size())).value_or("");
}

// The address a redirect file leads to, checked to be given in all three
// ways (script, refresh, link); empty when the file is not one.
std::string redirectTarget(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return "";
  std::smatch link, refresh;
  if (!std::regex_search(*text, link, std::regex(R"re(<a id="page" href="([^"]+)")re")) ||
      !std::regex_search(*text, refresh, std::regex(R"re(content="0;url=([^"]+)")re")) ||
      text->find("location.replace(document.getElementById(\"page\").href)") == std::string::npos) {
    return "";
  }
  // The script reads its address from the link, so comparing link and refresh covers the three
  // ways. The matches point into text, hence the copy into a string of its own before text goes
  // away.
  return link[1] == refresh[1] ? std::string(link[1]) : "";
}

class UITest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  std::shared_ptr<FakeHttpClient> sidecar = std::make_shared<FakeHttpClient>();
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  // Filled in before start() and left alone afterwards, as Run reads it on the runner thread with
  // no lock.
  UI ui;
  std::thread runner;
  base::Error result;
  std::atomic<bool> returned{false};

  // Guards browsed and loginWrites, which the Platform callbacks fill while the test thread reads
  // them.
  std::mutex mu;
  std::condition_variable browsedCV;
  std::vector<std::string> browsed;
  std::vector<bool> loginWrites;
  base::Error loginErr;
  bool loginPref = true;

  UITest() {
    ui.Version = "v0.1.10";
    ui.DeviceName = "desk-7";
    ui.DashboardURL = "https://app.example/dash";
    ui.Platform.tray = tray;
    ui.Platform.clock = clock;
    ui.Platform.openBrowser = [this](const std::string& url) {
      std::lock_guard<std::mutex> lock(mu);
      browsed.push_back(url);
      browsedCV.notify_all();
    };
    ui.Platform.startAtLogin = [this] { return loginPref; };
    // Records failed attempts too, and leaves loginPref as it was. So a tick that changes in a
    // test comes from the loop's handling of the answer, not from reading the preference again.
    ui.Platform.setStartAtLogin = [this](bool on) {
      std::lock_guard<std::mutex> lock(mu);
      loginWrites.push_back(on);
      return loginErr;
    };
  }
  // Also runs after a failed ASSERT, with the loop still going. Cancel comes first, or the join
  // would wait for a loop that nobody ends; without the join, destroying a joinable std::thread
  // terminates the process. After finish() the thread is no longer joinable and the step is
  // skipped.
  ~UITest() override {
    ctx->Cancel();
    if (runner.joinable()) runner.join();
  }

  // Call it before start(), since the first check runs as the tray comes up. The checker's current
  // version is v0.1.10: the same version in the sidecar means up to date, v0.2.0 means a newer
  // release.
  void withUpdates(std::string version) {
    sidecar->Reply(200, "200 OK",
                   R"({"version":")" + version + R"(","url":"https://dl.example/qb.exe"})");
    ui.Updates = std::make_shared<update::Checker>(
        update::Checker{"https://dl.example/qbagent-latest.json", ui.Version, sidecar});
  }

  void start() {
    runner = std::thread([this] {
      result = ui.Run(ctx);
      returned = true;
    });
    // The menu exists once the tray is ready, so clicks made after start() find their items. A
    // failed ASSERT here returns from start(), not from the test that called it.
    ASSERT_TRUE(tray->WaitFor([](const State& s) { return s.ready; }));
  }
  // Something must have ended the loop first, a click on Quit or a cancelled context; otherwise
  // the join does not return.
  base::Error finish() {
    runner.join();
    return result;
  }
  bool waitLines(const std::string& l1, const std::string& l2) {
    bool ok = tray->WaitFor([&](const State& s) { return s.Line(1) == l1 && s.Line(2) == l2; });
    State s = tray->Snapshot();
    EXPECT_TRUE(ok) << "lines: " << s.Line(1) << " | " << s.Line(2);
    return ok;
  }
  bool waitIcon(iconState state) {
    return tray->WaitFor([&](const State& s) { return s.icon == trayIcons().at(state); });
  }
  bool waitTitle(const std::string& item) {
    bool ok = tray->WaitFor([&](const State& s) { return s.Find(item) != nullptr; });
    EXPECT_TRUE(ok) << "no item " << item;
    return ok;
  }
  std::vector<std::string> browsedURLs() {
    std::lock_guard<std::mutex> lock(mu);
    return browsed;
  }
  // Waits (a few seconds at most) until `n` addresses have been opened.
  bool waitBrowsed(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return browsedCV.wait_for(lock, seconds(10), [&] { return browsed.size() >= n; });
  }
  // Clicks travel through the loop in order, and the loop looks at every
  // other ready source before it takes a click again: after two dashboard
  // clicks have been handled, so has everything queued before the first.
  void drainClicks() {
    for (int round = 0; round < 2; ++round) {
      size_t before = browsedURLs().size();
      ASSERT_TRUE(tray->Click("Open dashboard"));
      ASSERT_TRUE(waitBrowsed(before + 1));
    }
  }
};

TEST_F(UITest, ReadyBuildsTheMenu) {
  ui.Agent = agent;
  loginPref = false;
  start();
  State s = tray->Snapshot();
  EXPECT_EQ(s.tooltip, "Quillbridge Agent v0.1.10");
  ASSERT_EQ(s.items.size(), 9u);
  EXPECT_TRUE(s.items[0].disabled);
  EXPECT_TRUE(s.items[1].disabled);
  EXPECT_TRUE(s.items[2].separator);
  EXPECT_EQ(s.items[3].title, kEnrollItem);
  EXPECT_EQ(s.items[3].tooltip, "Open the enrollment page in your browser");
  EXPECT_TRUE(s.items[3].hidden);  // enrolled
  EXPECT_EQ(s.items[4].title, kCheckItem);
  EXPECT_EQ(s.items[4].tooltip, "Check the downloads bucket for a newer agent");
  EXPECT_TRUE(s.items[4].hidden);  // no updates
  EXPECT_EQ(s.items[5].title, "Open dashboard");
  EXPECT_EQ(s.items[5].tooltip, "https://app.example/dash");
  EXPECT_EQ(s.items[6].title, "Start at login");
  EXPECT_EQ(s.items[6].tooltip, "Run the agent when you sign in");
  EXPECT_TRUE(s.items[6].checkbox);
  EXPECT_FALSE(s.items[6].checked);
  EXPECT_TRUE(s.items[7].separator);
  EXPECT_EQ(s.items[8].title, "Quit");
  EXPECT_EQ(s.items[8].tooltip, "Stop the agent and remove the icon");
  EXPECT_TRUE(agent->HasListener());
  ASSERT_TRUE(agent->WaitStarted());

  ASSERT_TRUE(tray->Click("Open dashboard"));
  ASSERT_TRUE(waitBrowsed(1));
  EXPECT_EQ(browsedURLs()[0], "https://app.example/dash");

  ASSERT_TRUE(tray->Click("Quit"));
  EXPECT_FALSE(finish());
  EXPECT_TRUE(tray->Snapshot().quit);
  EXPECT_TRUE(agent->WaitEnded()) << "Quit cancels the agent's context";
}

TEST_F(UITest, LinesAndIconFollowTheAgent) {
  ui.Agent = agent;
  start();
  waitLines("Disconnected — reconnecting", "0 printers · no jobs yet");
  EXPECT_TRUE(waitIcon(iconDisconnected));

  agent::Status s;
  s.Connected = true;
  s.Printers = 2;
  s.ActiveJobs = 1;
  agent->Push(s);
  waitLines("Connected as desk-7", "2 printers · printing 1 job");
  EXPECT_TRUE(waitIcon(iconPrinting));

  s.ActiveJobs = 0;
  s.Printers = 1;
  // Ages are rounded down to minutes: 90 s shows as 1m, and the 30 s added below make it 120 s, so
  // 2m.
  s.LastJob = clock->Now() - seconds(90);
  agent->Push(s);
  waitLines("Connected as desk-7", "1 printer · last job 1m ago");
  EXPECT_TRUE(waitIcon(iconConnected));

  // The 30-second refresh keeps the age current.
  ASSERT_TRUE(clock->WaitForTimers(kRefreshPeriod));
  // The wait above matters: the clock is moved by hand, so a timer set after the jump would count
  // its 30 s from the later time and not fire.
  clock->Advance(seconds(30));
  waitLines("Connected as desk-7", "1 printer · last job 2m ago");

  s.Connected = false;
  agent->Push(s);
  waitLines("Disconnected — reconnecting", "1 printer · last job 2m ago");
  EXPECT_TRUE(waitIcon(iconDisconnected));
}

TEST_F(UITest, NotEnrolledOffersEnrollment) {
  // An Enroller with no fields set is enough: its presence, with no agent, makes the loop show the
  // enrollment texts, and the page is not opened here.
  ui.Enroller = std::make_shared<Enroller>();
  start();
  waitLines("Not enrolled", "Use “Enroll this device…” below");
  State s = tray->Snapshot();
  EXPECT_TRUE(s.Shown(kEnrollItem));
  EXPECT_EQ(s.icon, trayIcons().at(iconDisconnected));
  ctx->Cancel();
  EXPECT_FALSE(finish());
}

TEST_F(UITest, AgentStoppingShowsTheStopTextAndIsReturned) {
  struct Case {
    base::Error err;
    std::string line1;
  } cases[] = {
      {base::Error::New("device was revoked; re-enroll with a new enrollment token"),
       "Stopped: device was revoked; re-enroll with a new enrollment token"},
      {base::Error(), "Agent stopped — see log"},
  };
  for (auto& c : cases) {
    auto tray = std::make_shared<FakeTray>();
    auto agent = std::make_shared<FakeAgent>();
    UI ui;
    ui.Version = "v0.1.10";
    ui.DeviceName = "desk-7";
    ui.Agent = agent;
    // Each case runs a loop of its own, with names that shadow the fixture's. The copied Platform
    // keeps the fixture's clock and browser callback; the tray is replaced after the copy, or the
    // copy would put the fixture's tray back.
    ui.Platform = this->ui.Platform;
    ui.Platform.tray = tray;
    base::Error result;
    std::thread t([&] { result = ui.Run(base::Context::Background()); });
    ASSERT_TRUE(agent->WaitStarted());
    agent::Status s;
    s.Connected = true;
    s.Printers = 3;
    s.ActiveJobs = 2;
    agent->Push(s);
    ASSERT_TRUE(tray->WaitFor([](const State& st) { return st.Line(1) == "Connected as desk-7"; }));
    agent->Finish(c.err);
    ASSERT_TRUE(tray->WaitFor([&](const State& st) {
      return st.Line(1) == c.line1 && st.icon == trayIcons().at(iconDisconnected);
    })) << tray->Snapshot().Line(1);
    State st = tray->Snapshot();
    EXPECT_EQ(st.Line(2), "3 printers · printing 2 jobs") << "line 2 keeps the last status";
    EXPECT_FALSE(st.quit) << "the tray stays up until Quit";
    ASSERT_TRUE(tray->Click("Quit"));
    t.join();
    EXPECT_EQ(result.Message(), c.err.Message());
    EXPECT_EQ(static_cast<bool>(result), static_cast<bool>(c.err));
  }
}

TEST_F(UITest, ContextEndQuitsEvenWhenTheAgentAnswersWithAnError) {
  ui.Agent = agent;
  agent->RunResultOnCancel(base::Error::New("late failure"));
  start();
  ASSERT_TRUE(agent->WaitStarted());
  ctx->Cancel();
  EXPECT_FALSE(finish()) << "a result after the end is not a stop error";
  State s = tray->Snapshot();
  EXPECT_TRUE(s.quit);
  for (const auto& t : s.History(0)) EXPECT_EQ(t.find("Stopped"), std::string::npos) << t;
}

TEST_F(UITest, ByUserCheckTwiceRunsOneCheckThenReverts) {
  ui.Agent = agent;
  withUpdates("v0.1.10");
  start();
  // The first check runs as the tray comes up.
  ASSERT_TRUE(sidecar->WaitForRequests(1));
  // History starts empty even though the item already has its first title, so an entry means that
  // the first check's answer has been handled. Clicking sooner could hit a check still in flight
  // and be ignored.
  ASSERT_TRUE(tray->WaitFor([](const State& s) {
    return !s.History(kUpdateIndex).empty() && s.History(kUpdateIndex).back() == kCheckItem;
  }));
  EXPECT_TRUE(tray->Snapshot().Shown(kCheckItem));

  sidecar->Hold();
  ASSERT_TRUE(tray->Click(kCheckItem));
  ASSERT_TRUE(tray->WaitFor([](const State& s) { return s.Find("Checking for updates…"); }));
  // The sidecar is held, so this click lands during the check. drainClicks() then makes sure that
  // the loop has dealt with it before the answer is let go; handled after the answer, it could
  // start a check of its own.
  ASSERT_TRUE(tray->Click("Checking for updates…"));
  drainClicks();
  ASSERT_TRUE(sidecar->WaitForRequests(2));

  sidecar->Release();
  ASSERT_TRUE(tray->WaitFor([](const State& s) { return s.Find("Up to date (v0.1.10)"); }));
  ASSERT_TRUE(clock->WaitForTimers(kLabelRevert));
  clock->Advance(seconds(7));
  EXPECT_TRUE(tray->Snapshot().Find("Up to date (v0.1.10)"));
  clock->Advance(seconds(1));
  EXPECT_TRUE(tray->WaitFor([](const State& s) { return s.Find(kCheckItem); }));
  EXPECT_EQ(sidecar->Requests().size(), 2u) << "the click during the check was ignored";
}

TEST_F(UITest, NewerReleaseStaysAndOpensItsDownload) {
  ui.Agent = agent;
  withUpdates("v0.2.0");
  start();
  const std::string title = "Update available (v0.2.0) — download";
  ASSERT_TRUE(tray->WaitFor([&](const State& s) { return s.Find(title); }));
  clock->Advance(hours(1));
  EXPECT_TRUE(tray->Snapshot().Find(title)) << "no revert for a newer release";
  ASSERT_TRUE(tray->Click(title));
  ASSERT_TRUE(waitBrowsed(1));
  EXPECT_EQ(browsedURLs()[0], "https://dl.example/qb.exe");
  EXPECT_EQ(sidecar->Requests().size(), 1u);

  // A later scheduled check that finds nothing newer puts the item back.
  sidecar->Reply(200, "200 OK", R"({"version":"v0.1.10","url":"https://dl.example/qb.exe"})");
  // Together with the hour above this makes the 6 hours of the schedule. The new answer was set
  // first, so the check that starts here gets it.
  clock->Advance(hours(5));
  ASSERT_TRUE(sidecar->WaitForRequests(2));
  ASSERT_TRUE(tray->WaitFor([&](const State& s) { return s.Find(kCheckItem); }));
}

TEST_F(UITest, FailedChecksShowOnlyWhenAskedFor) {
  ui.Agent = agent;
  withUpdates("v0.2.0");
  start();
  const std::string newer = "Update available (v0.2.0) — download";
  ASSERT_TRUE(tray->WaitFor([&](const State& s) { return s.Find(newer); }));

  // A scheduled failure changes nothing, the known release stays. The next
  // scheduled check only starts once the failed one has been handled.
  sidecar->Reply(500, "500 Internal Server Error", "");
  clock->Advance(hours(6));
  ASSERT_TRUE(sidecar->WaitForRequests(2));
  // A tick that comes while the check is still in flight is skipped; tick
  // until one starts the third check.
  bool third = false;
  for (int i = 0; i < 100 && !third; ++i) {
    clock->Advance(hours(6));
    // Waits up to 100 ms of real time per tick, so the loop can finish the failed check between
    // ticks. The limit of 100 rounds keeps a stuck loop from hanging the test.
    third = sidecar->WaitForRequests(3, milliseconds(100));
  }
  ASSERT_TRUE(third);
  State s = tray->Snapshot();
  EXPECT_TRUE(s.Find(newer));
  // One entry, from the first check: neither a "Checking" title nor a failure text was set for the
  // scheduled ones.
  EXPECT_EQ(s.History(kUpdateIndex), (std::vector<std::string>{newer}))
      << "no title was set by the failed checks";
  ASSERT_TRUE(tray->Click(newer));
  ASSERT_TRUE(waitBrowsed(1));
  EXPECT_EQ(browsedURLs()[0], "https://dl.example/qb.exe");
}

TEST_F(UITest, ByUserFailureShowsForEightSeconds) {
  ui.Agent = agent;
  withUpdates("v0.1.10");
  start();
  ASSERT_TRUE(tray->WaitFor([](const State& s) {
    return !s.History(kUpdateIndex).empty() && s.History(kUpdateIndex).back() == kCheckItem;
  }));
  sidecar->Reply(503, "503 Service Unavailable", "");
  ASSERT_TRUE(tray->Click(kCheckItem));
  ASSERT_TRUE(
      tray->WaitFor([](const State& s) { return s.Find("Update check failed — try again"); }));
  ASSERT_TRUE(clock->WaitForTimers(kLabelRevert));
  // A new check drops the pending revert: the later answer keeps its 8 s.
  sidecar->Reply(200, "200 OK", R"({"version":"v0.1.10","url":"https://dl.example/qb.exe"})");
  clock->Advance(seconds(5));
  ASSERT_TRUE(tray->Click("Update check failed — try again"));
  ASSERT_TRUE(tray->WaitFor([](const State& s) { return s.Find("Up to date (v0.1.10)"); }));
  ASSERT_TRUE(clock->WaitForTimers(kLabelRevert));
  // Now 5 + 3 = 8 s have passed since the failure but 3 s since the new answer. drainClicks()
  // gives the loop the chance to act on an old timer, so that the title check means something; 5 s
  // more complete the second 8.
  clock->Advance(seconds(3));  // the first timer would have fired here
  drainClicks();
  EXPECT_TRUE(tray->Snapshot().Find("Up to date (v0.1.10)"));
  clock->Advance(seconds(5));
  EXPECT_TRUE(tray->WaitFor([](const State& s) { return s.Find(kCheckItem); }));
}

TEST_F(UITest, NoCheckerNoChecks) {
  ui.Agent = agent;
  start();
  // 13 hours would span two scheduled checks if there were a checker.
  clock->Advance(hours(13));
  drainClicks();
  EXPECT_TRUE(sidecar->Requests().empty());
  EXPECT_FALSE(tray->Snapshot().Shown(kCheckItem));
}

TEST_F(UITest, StartAtLoginTicksOnlyAfterASuccessfulWrite) {
  ui.Agent = agent;
  start();
  auto ticked = [&] { return tray->Snapshot().Find("Start at login")->checked; };
  ASSERT_TRUE(ticked());

  loginErr = base::Error::New("access denied");
  ASSERT_TRUE(tray->Click("Start at login"));
  // A failed write changes nothing that could be waited for, so draining is what shows that the
  // click has been handled.
  drainClicks();
  EXPECT_TRUE(ticked()) << "a failed write leaves the tick alone";

  loginErr = base::Error();
  ASSERT_TRUE(tray->Click("Start at login"));
  ASSERT_TRUE(tray->WaitFor([](const State& s) { return !s.Find("Start at login")->checked; }));
  ASSERT_TRUE(tray->Click("Start at login"));
  ASSERT_TRUE(tray->WaitFor([](const State& s) { return s.Find("Start at login")->checked; }));
  std::lock_guard<std::mutex> lock(mu);
  // The loop asks for the opposite of the tick: off and refused, off again since the tick had
  // stayed, then on.
  EXPECT_EQ(loginWrites, (std::vector<bool>{false, false, true}));
}

TEST_F(UITest, NewestStatusWinsAndTheCallbackNeverWaits) {
  ui.Agent = agent;
  start();
  waitLines("Disconnected — reconnecting", "0 printers · no jobs yet");
  // The loop is stuck setting a title; the agent's callbacks still return.
  tray->Pause(true);
  agent::Status s;
  s.Connected = true;
  s.Printers = 1000;
  // The loop takes this status and gets stuck on its titles; the 500 that follow come in the
  // meantime. If a callback waited for the loop, the test would hang here, as the same thread
  // lifts the pause further down.
  agent->Push(s);
  for (int i = 1; i <= 500; ++i) {
    s.Printers = i;
    agent->Push(s);
  }
  tray->Pause(false);
  waitLines("Connected as desk-7", "500 printers · no jobs yet");
  State st = tray->Snapshot();
  int shown = 0;
  for (const auto& t : st.History(1)) shown += t.find(" printers · ") != std::string::npos;
  EXPECT_LT(shown, 20) << "stale statuses were replaced, not queued";
}

TEST_F(UITest, StatusesFromManyThreads) {
  ui.Agent = agent;
  start();
  std::vector<std::thread> pushers;
  for (int t = 0; t < 4; ++t) {
    pushers.emplace_back([&, t] {
      agent::Status s;
      for (int i = 0; i < 200; ++i) {
        s.Printers = t * 1000 + i;
        agent->Push(s);
      }
    });
  }
  // The joins come before the last push, or a status still on its way could replace it as the
  // newest.
  for (auto& p : pushers) p.join();
  agent::Status last;
  last.Connected = true;
  last.Printers = 7;
  agent->Push(last);
  waitLines("Connected as desk-7", "7 printers · no jobs yet");
}

TEST_F(UITest, EnrollmentHandsOverToANewAgent) {
  qb::testing::TempDir dir;
  auto service = std::make_shared<FakeHttpClient>();
  service->Reply(200, "200 OK", R"({"device_token":"qbd_secret","device":{"id":"dev_42"}})");
  auto enroller = std::make_shared<Enroller>();
  enroller->ServerURL = "https://api.example/";
  enroller->ConfigPath = dir.Join("agent.json");
  enroller->Version = "v0.1.10";
  enroller->Hostname = "desk-7";
  enroller->SetHttpClientForTesting(service);
  ui.Enroller = enroller;
  std::vector<agent::Config> made;
  ui.NewAgent = [&](const agent::Config& c) -> std::shared_ptr<AgentRunner> {
    made.push_back(c);
    return agent;
  };
  start();
  waitLines("Not enrolled", "Use “Enroll this device…” below");

  ASSERT_TRUE(tray->Click(kEnrollItem));
  ASSERT_TRUE(waitBrowsed(1));
  // The browser is given a private file that leads on to the page; the
  // page's address itself never reaches the opener's command line.
  std::string opened = browsedURLs()[0];
  EXPECT_EQ(opened.rfind("file://", 0), 0u) << opened;
  EXPECT_EQ(opened.find("enroll-"), std::string::npos) << opened;
  std::string file = pathOfFileURL(opened);
  std::string url = redirectTarget(file);
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
  // The mask drops the file type bits from st_mode and keeps the permissions with the set-ID and
  // sticky bits, so 0600 means no access for group and others.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(base::DirName(file).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
#endif

  // A second click while the page is up opens the same address.
  ASSERT_TRUE(tray->Click(kEnrollItem));
  ASSERT_TRUE(waitBrowsed(2));
  std::string again = pathOfFileURL(browsedURLs()[1]);
  EXPECT_EQ(redirectTarget(again), url);

  // Plays the browser sending the form. The fake service answers the token, the page reports
  // success, and the loop gets the configuration from which NewAgent makes the agent.
  auto page = qb::testing::Fetch(
      "POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, "token=qbe_abc");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Device enrolled"), std::string::npos);

  ASSERT_TRUE(agent->WaitStarted());
  ASSERT_TRUE(tray->WaitFor([](const State& s) { return !s.Shown(kEnrollItem); }));
  waitLines("Disconnected — reconnecting", "0 printers · no jobs yet");
  agent::Status s;
  s.Connected = true;
  s.Printers = 1;
  agent->Push(s);
  waitLines("Connected as desk-7", "1 printer · no jobs yet");
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].ServerURL, "https://api.example/");
  EXPECT_EQ(made[0].DeviceToken, "qbd_secret");
  EXPECT_EQ(made[0].DeviceID, "dev_42");
  EXPECT_FALSE(qb::testing::Fetch("GET", url)) << "the page server has shut down";
  for (const auto& f : {file, again}) {
    // Both redirect files and their folders go when the page ends, those of the second click
    // included.
    EXPECT_FALSE(base::FileSize(f)) << f << " outlived the page";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(base::DirName(f))));
  }

  ASSERT_TRUE(tray->Click("Quit"));
  EXPECT_FALSE(finish());
}

}  // namespace
}  // namespace qb::tray
