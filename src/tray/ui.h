// The desktop tray: a notification-area icon with two live status lines, the
// agent run in the background, enrollment through the local page, update
// checks, the start-at-login check box, the dashboard link and Quit.
//
// One event-loop task owns the tray's state after start-up; every other task
// (the agent's status callback, the agent's run, update checks, the
// enrollment page, timers and menu clicks) hands it values through
// capacity-1 queues and never waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent/agent.h"
#include "agent/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "tray/enroll.h"
#include "tray/icon.h"
#include "tray/tray.h"
#include "update/update.h"

namespace qb::tray {

// Refresh period of the status lines, period of scheduled update checks, and
// how long a by-user check's answer stays on the update item.
inline constexpr std::chrono::seconds kRefreshPeriod{30};
inline constexpr std::chrono::hours kCheckPeriod{6};
inline constexpr std::chrono::seconds kLabelRevert{8};

// What the tray needs of an agent: agent::Agent in the program.
class AgentRunner {
 public:
  virtual ~AgentRunner() = default;
  // Called once, before Run. The callback must not block.
  virtual void SetStatusListener(std::function<void(const agent::Status&)> onStatus) = 0;
  virtual base::Error Run(const base::ContextPtr& ctx) = 0;

  // The tray's view of a real agent.
  static std::shared_ptr<AgentRunner> Of(std::shared_ptr<agent::Agent> agent);
};

// The outcome of one update check, from the check task to the event loop.
struct checkResult {
  std::optional<update::Release> rel;
  base::Error err;
  bool byUser = false;
};

// The system services the tray uses; tests replace them.
struct UIPlatform {
  std::shared_ptr<Tray> tray;                           // none: NewPlatformTray()
  std::shared_ptr<base::Clock> clock;                   // none: base::SystemClock()
  std::function<void(const std::string&)> openBrowser;  // none: tray::openBrowser
  std::function<bool()> startAtLogin;                   // none: StartAtLogin
  std::function<base::Error(bool)> setStartAtLogin;     // none: SetStartAtLogin
};

class UI {
 public:
  std::string Version;       // shown in the tooltip, compared by update checks
  std::string DeviceName;    // shown after "Connected as "
  std::string DashboardURL;  // opened by "Open dashboard"
  // Exactly one of Agent and Enroller is set when Run starts.
  std::shared_ptr<AgentRunner> Agent;
  std::shared_ptr<tray::Enroller> Enroller;
  std::function<std::shared_ptr<AgentRunner>(const agent::Config&)> NewAgent;
  std::shared_ptr<update::Checker> Updates;  // none hides the update item
  UIPlatform Platform;

  UI();
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Shows the tray and blocks until it has quit (Quit, or ctx ending). The
  // agent, update checks and the enrollment page run under a child of ctx
  // that is cancelled on the way out. Returns the error with which the agent
  // stopped, or none.
  base::Error Run(const base::ContextPtr& ctx);

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

// The two status lines.
std::pair<std::string, std::string> statusLines(const agent::Status& status,
                                                const std::string& deviceName, bool enrolled,
                                                std::chrono::system_clock::time_point now);
// "just now", "<m>m ago", "<h>h ago" or "<d>d ago" (every division truncating).
std::string agoText(std::chrono::nanoseconds d);
// live: enrolled and the agent not stopped.
iconState iconFor(const agent::Status& status, bool live);
// The update item's title after a successful check.
std::string updateTitle(const std::string& current, const update::Release& rel);

}  // namespace qb::tray
