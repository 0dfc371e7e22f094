#include "tray/ui.h"

#include <deque>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "tray/login.h"
#include "tray/redirect_file.h"

namespace qb::tray {

using base::Error;

namespace {

// How long Run waits for a cancelled agent to unwind before leaving its
// task behind: the agent aborts its I/O at once when its context ends.
constexpr std::chrono::seconds kAgentGrace{2};

// Clicks beyond this many waiting for a busy loop are dropped.
constexpr size_t kMaxPendingClicks = 16;

class AgentAdapter : public AgentRunner {
 public:
  explicit AgentAdapter(std::shared_ptr<agent::Agent> a) : agent_(std::move(a)) {}
  void SetStatusListener(std::function<void(const agent::Status&)> onStatus) override {
    agent_->SetStatusListener(std::move(onStatus));
  }
  Error Run(const base::ContextPtr& ctx) override { return agent_->Run(ctx); }

 private:
  std::shared_ptr<agent::Agent> agent_;
};

// Every hand-over into the event loop, one slot per source. Producers never
// wait; the loop takes one ready slot at a time.
struct Inbox {
  base::Mutex mu;  // guards every field below; a leaf
  base::CondVar cv;
  bool ctxDone GUARDED_BY(mu) = false;
  std::deque<ItemID> clicks GUARDED_BY(mu);              // in order; kept while the loop is busy
  std::optional<Error> agentResult GUARDED_BY(mu);       // one per agent run
  std::optional<agent::Status> status GUARDED_BY(mu);    // newest wins
  std::optional<checkResult> check GUARDED_BY(mu);       // one check in flight
  std::optional<agent::Config> handover GUARDED_BY(mu);  // from the enrollment page
  std::optional<uint64_t> revertFired GUARDED_BY(mu);    // the revert timer's generation
  bool refreshTick GUARDED_BY(mu) = false;
  bool checkTick GUARDED_BY(mu) = false;
  // Where the next look starts, so no source has priority.
  size_t nextSource GUARDED_BY(mu) = 0;

  // Runs `f` under mu; each `f` says REQUIRES(in->mu), a name the analysis
  // cannot match with this one's `mu`, so this short body goes unchecked.
  template <class F>
  void put(F&& f) NO_THREAD_SAFETY_ANALYSIS {
    {
      base::MutexLock lock(mu);
      f();
    }
    cv.NotifyAll();
  }
};

enum class Source {
  kCtxDone,
  kClick,
  kAgentResult,
  kStatus,
  kCheck,
  kHandover,
  kRevert,
  kRefreshTick,
  kCheckTick,
  kCount,
};

struct Event {
  Source kind;
  ItemID item = 0;
  Error err;
  agent::Status status;
  checkResult check;
  agent::Config config;
  uint64_t gen = 0;
};

// Takes the slot of `s` if it is ready.
bool take(Inbox& in, Source s, Event& e) REQUIRES(in.mu) {
  e.kind = s;
  switch (s) {
    case Source::kCtxDone:
      return in.ctxDone;
    case Source::kClick:
      if (in.clicks.empty()) return false;
      e.item = in.clicks.front();
      in.clicks.pop_front();
      return true;
    case Source::kAgentResult:
      if (!in.agentResult) return false;
      e.err = *in.agentResult;
      in.agentResult.reset();
      return true;
    case Source::kStatus:
      if (!in.status) return false;
      e.status = *in.status;
      in.status.reset();
      return true;
    case Source::kCheck:
      if (!in.check) return false;
      e.check = std::move(*in.check);
      in.check.reset();
      return true;
    case Source::kHandover:
      if (!in.handover) return false;
      e.config = std::move(*in.handover);
      in.handover.reset();
      return true;
    case Source::kRevert:
      if (!in.revertFired) return false;
      e.gen = *in.revertFired;
      in.revertFired.reset();
      return true;
    case Source::kRefreshTick:
      if (!in.refreshTick) return false;
      in.refreshTick = false;
      return true;
    case Source::kCheckTick:
      if (!in.checkTick) return false;
      in.checkTick = false;
      return true;
    case Source::kCount:
      break;
  }
  return false;
}

Event nextEvent(Inbox& in) {
  base::MutexLock lock(in.mu);
  Event e;
  constexpr size_t n = static_cast<size_t>(Source::kCount);
  for (;;) {
    for (size_t i = 0; i < n; ++i) {
      size_t k = (in.nextSource + i) % n;
      if (take(in, static_cast<Source>(k), e)) {
        in.nextSource = (k + 1) % n;
        return e;
      }
    }
    in.cv.Wait(lock);
  }
}

// A task that may be left behind if it does not end in time.
struct Task {
  std::thread thread;
  base::Mutex mu;  // guards finished; a leaf
  base::CondVar cv;
  bool finished GUARDED_BY(mu) = false;
};

}  // namespace

std::shared_ptr<AgentRunner> AgentRunner::Of(std::shared_ptr<agent::Agent> agent) {
  return std::make_shared<AgentAdapter>(std::move(agent));
}

struct UI::Loop {
  UI& ui;
  std::shared_ptr<Tray> tray;
  std::shared_ptr<base::Clock> clock;
  std::function<void(const std::string&)> browse;
  std::function<bool()> startAtLogin;
  std::function<Error(bool)> setStartAtLogin;
  base::ContextPtr child;
  std::shared_ptr<Inbox> in = std::make_shared<Inbox>();

  ItemID line1 = 0, line2 = 0, enrollItem = 0, updateItem = 0, dashboardItem = 0, loginItem = 0,
         quitItem = 0;

  // Owned by the event loop once it starts.
  agent::Status last;
  bool enrolled = false;
  bool stopped = false;
  Error stopErr;
  bool checkInFlight = false;
  std::optional<update::Release> newer;
  std::unique_ptr<base::Timer> refreshTimer, checkTimer, revertTimer;
  uint64_t revertGen = 0;
  std::thread checkThread;
  std::shared_ptr<tray::Enroller::DoneQueue> listening;
  base::ContextPtr listenCtx;
  std::thread listenThread;
  // One per opening of the page; kept until the page closes, as the browser
  // reads its file at a time of its own.
  std::vector<std::unique_ptr<RedirectFile>> redirects;

  std::thread loopThread;
  std::vector<std::shared_ptr<Task>> agents;

  Loop(UI& u, const base::ContextPtr& ctx) : ui(u), child(base::Context::WithCancel(ctx)) {
    const UIPlatform& p = ui.Platform;
    tray = p.tray ? p.tray : std::shared_ptr<Tray>(NewPlatformTray());
    clock = p.clock ? p.clock : base::SystemClock();
    browse = p.openBrowser ? p.openBrowser : openBrowser;
    startAtLogin = p.startAtLogin ? p.startAtLogin : StartAtLogin;
    setStartAtLogin = p.setStartAtLogin ? p.setStartAtLogin : SetStartAtLogin;
  }

  // Runs on the tray's thread when the icon is up.
  void ready() {
    enrolled = ui.Agent != nullptr;
    tray->SetTooltip("Quillbridge Agent " + ui.Version);
    setTrayIcon(*tray, iconDisconnected);
    line1 = tray->AddItem("", "");
    line2 = tray->AddItem("", "");
    tray->Disable(line1);
    tray->Disable(line2);
    tray->AddSeparator();
    enrollItem = tray->AddItem("Enroll this device…", "Open the enrollment page in your browser");
    if (enrolled || !ui.Enroller) tray->Hide(enrollItem);
    updateItem =
        tray->AddItem("Check for updates…", "Check the downloads bucket for a newer agent");
    if (!ui.Updates) tray->Hide(updateItem);
    dashboardItem = tray->AddItem("Open dashboard", ui.DashboardURL);
    loginItem =
        tray->AddCheckItem("Start at login", "Run the agent when you sign in", startAtLogin());
    tray->AddSeparator();
    quitItem = tray->AddItem("Quit", "Stop the agent and remove the icon");
    if (enrolled) attach(ui.Agent);
    loopThread = std::thread([this] { run(); });
  }

  void attach(const std::shared_ptr<AgentRunner>& a) {
    // The agent calls this under its notify lock: it must never wait.
    a->SetStatusListener(
        [in = in](const agent::Status& s) { in->put([&]() REQUIRES(in->mu) { in->status = s; }); });
    auto t = std::make_shared<Task>();
    t->thread = std::thread([t, a, in = in, ctx = child] {
      Error err = a->Run(ctx);
      in->put([&]() REQUIRES(in->mu) { in->agentResult = err; });
      {
        base::MutexLock lock(t->mu);
        t->finished = true;
      }
      t->cv.NotifyAll();
    });
    agents.push_back(std::move(t));
  }

  void refresh() {
    auto [l1, l2] = statusLines(last, ui.DeviceName, enrolled, clock->Now());
    if (stopped) l1 = stopErr ? "Stopped: " + stopErr.Message() : "Agent stopped — see log";
    tray->SetTitle(line1, l1);
    tray->SetTitle(line2, l2);
    setTrayIcon(*tray, iconFor(last, enrolled && !stopped));
  }

  void dropRevert() {
    ++revertGen;  // a firing already queued is now stale
    revertTimer.reset();
  }

  void startRevert() {
    dropRevert();
    uint64_t gen = revertGen;
    revertTimer = clock->After(kLabelRevert, [in = in, gen] {
      in->put([&]() REQUIRES(in->mu) { in->revertFired = gen; });
    });
  }

  void startCheck(bool byUser) {
    if (!ui.Updates || checkInFlight) return;
    checkInFlight = true;
    if (byUser) {
      tray->SetTitle(updateItem, "Checking for updates…");
      dropRevert();
    }
    // The previous check has handed over its result already.
    if (checkThread.joinable()) checkThread.join();
    checkThread = std::thread([checker = ui.Updates, in = in, ctx = child, byUser] {
      auto rel = checker->Check(ctx);
      checkResult r;
      if (rel.ok()) {
        r.rel = std::move(*rel);
      } else {
        r.err = rel.error();
      }
      r.byUser = byUser;
      in->put([&]() REQUIRES(in->mu) { in->check = std::move(r); });
    });
  }

  void onCheckResult(const checkResult& r) {
    checkInFlight = false;
    if (!r.rel) {
      if (r.byUser) {
        tray->SetTitle(updateItem, "Update check failed — try again");
        startRevert();
      }
      return;
    }
    if (update::Newer(ui.Version, r.rel->Version)) {
      dropRevert();
      tray->SetTitle(updateItem, updateTitle(ui.Version, *r.rel));
      newer = r.rel;
      return;
    }
    newer.reset();
    if (r.byUser) {
      tray->SetTitle(updateItem, updateTitle(ui.Version, *r.rel));
      startRevert();
    } else {
      tray->SetTitle(updateItem, "Check for updates…");
    }
  }

  void startEnrollment() {
    if (!ui.Enroller) return;
    auto url = ui.Enroller->Start(child);
    if (!url.ok()) return;
    auto done = ui.Enroller->Done();
    if (done && done != listening) {
      stopListening();
      listening = done;
      listenCtx = base::Context::WithCancel(child);
      listenThread = std::thread([done, in = in, ctx = listenCtx] {
        if (auto config = done->Receive(ctx))
          in->put([&]() REQUIRES(in->mu) { in->handover = std::move(*config); });
      });
    }
    // The address goes to the browser inside a private file: as an argument
    // it would be readable by every user (see redirect_file.h). Without the
    // file the page is not opened, as when its server cannot start.
    auto file = RedirectFile::Create(*url);
    if (!file.ok()) return;
    browse((*file)->URL());
    redirects.push_back(std::move(*file));
  }

  void stopListening() {
    if (listenCtx) listenCtx->Cancel();
    if (listenThread.joinable()) listenThread.join();
    listening.reset();
    listenCtx.reset();
  }

  void onHandover(const agent::Config& config) {
    ui.Enroller->Stop();
    redirects.clear();
    tray->Hide(enrollItem);
    enrolled = true;
    ui.Agent = ui.NewAgent ? ui.NewAgent(config) : nullptr;
    if (ui.Agent) attach(ui.Agent);
    refresh();
    stopListening();
  }

  void toggleStartAtLogin() {
    bool ticked = tray->Checked(loginItem);
    if (setStartAtLogin(!ticked)) return;
    if (ticked) {
      tray->Uncheck(loginItem);
    } else {
      tray->Check(loginItem);
    }
  }

  // Handles one click; false when the loop ends.
  bool onClick(ItemID id) {
    if (id == quitItem) {
      child->Cancel();
      return false;
    }
    if (id == dashboardItem) {
      browse(ui.DashboardURL);
    } else if (id == updateItem) {
      if (newer) {
        browse(newer->URL);
      } else {
        startCheck(true);
      }
    } else if (id == loginItem) {
      toggleStartAtLogin();
    } else if (id == enrollItem) {
      startEnrollment();
    }
    return true;
  }

  // The event loop task.
  void run() {
    refresh();
    refreshTimer = clock->Every(
        kRefreshPeriod, [in = in] { in->put([&]() REQUIRES(in->mu) { in->refreshTick = true; }); });
    checkTimer = clock->Every(
        kCheckPeriod, [in = in] { in->put([&]() REQUIRES(in->mu) { in->checkTick = true; }); });
    startCheck(false);
    for (bool going = true; going;) {
      Event e = nextEvent(*in);
      switch (e.kind) {
        case Source::kCtxDone:
          going = false;
          break;
        case Source::kClick:
          going = onClick(e.item);
          break;
        case Source::kAgentResult:
          if (child->Done()) {
            going = false;
            break;
          }
          stopErr = e.err;
          stopped = true;
          last.Connected = false;
          refresh();
          break;
        case Source::kStatus:
          last = e.status;
          refresh();
          break;
        case Source::kCheck:
          onCheckResult(e.check);
          break;
        case Source::kHandover:
          if (listening) onHandover(e.config);
          break;
        case Source::kRevert:
          if (e.gen == revertGen && revertTimer) {
            revertTimer.reset();
            tray->SetTitle(updateItem, "Check for updates…");
          }
          break;
        case Source::kRefreshTick:
          refresh();
          break;
        case Source::kCheckTick:
          startCheck(false);
          break;
        case Source::kCount:
          break;
      }
    }
    refreshTimer.reset();
    checkTimer.reset();
    revertTimer.reset();
    tray->Quit();
    redirects.clear();
    // Both end promptly: the child context has ended.
    stopListening();
    if (checkThread.joinable()) checkThread.join();
  }

  void finishAgents() {
    for (auto& t : agents) {
      base::MutexLock lock(t->mu);
      bool done = t->cv.WaitFor(lock, kAgentGrace, [&]() REQUIRES(t->mu) { return t->finished; });
      lock.Unlock();
      if (done) {
        t->thread.join();
      } else {
        t->thread.detach();  // it holds everything it touches
      }
    }
  }
};

UI::UI() = default;
UI::~UI() = default;

Error UI::Run(const base::ContextPtr& ctx) {
  loop_ = std::make_unique<Loop>(*this, ctx);
  Loop& l = *loop_;
  std::shared_ptr<Inbox> in = l.in;
  base::Registration reg =
      l.child->OnDone([in] { in->put([&]() REQUIRES(in->mu) { in->ctxDone = true; }); });
  Error trayErr = l.tray->Run([&l] { l.ready(); },
                              [in](ItemID id) {
                                in->put([&]() REQUIRES(in->mu) {
                                  if (in->clicks.size() < kMaxPendingClicks)
                                    in->clicks.push_back(id);
                                });
                              });
  l.child->Cancel();
  if (l.loopThread.joinable()) l.loopThread.join();
  l.finishAgents();
  Error result = trayErr ? trayErr : l.stopErr;
  reg.Reset();
  loop_.reset();
  return result;
}

}  // namespace qb::tray
