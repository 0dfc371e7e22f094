// The notification-area icon and its menu: the platform seam under the tray
// user interface. Windows puts the icon into the notification area with a
// hidden message window whose thread runs the menu; Linux desktops get a
// status-notifier icon over the session bus; elsewhere, and where no session
// bus answers, the tray has no visible icon; tests use a scriptable fake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "tray/canvas.h"

namespace qb::tray {

// Names one menu entry; handed out by the Add calls in order from 1.
using ItemID = int;

class Tray {
 public:
  virtual ~Tray() = default;

  // Shows the icon and blocks on the calling thread until Quit. `onReady`
  // runs once on that thread when the icon is up and menu calls work;
  // `onClick` runs for every click on an enabled entry, on the tray's own
  // thread, and must not block. Fails only when the tray cannot be shown at
  // all (onReady has not run then).
  virtual base::Error Run(std::function<void()> onReady, std::function<void(ItemID)> onClick) = 0;
  // Removes the icon and makes Run return. Any thread; idempotent; also
  // before Run has shown the icon.
  virtual void Quit() = 0;

  // Every call below is safe from any thread once onReady has started.
  virtual void SetTooltip(const std::string& text) = 0;
  // `image` as drawn (the 32-pixel icons of icon.h); the platform scales it
  // to its notification area's size.
  virtual void SetIcon(const Canvas& image) = 0;
  virtual ItemID AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual ItemID AddCheckItem(const std::string& title, const std::string& tooltip,
                              bool checked) = 0;
  virtual void AddSeparator() = 0;
  virtual void Disable(ItemID id) = 0;
  virtual void Hide(ItemID id) = 0;
  virtual void SetTitle(ItemID id, const std::string& title) = 0;
  virtual void Check(ItemID id) = 0;
  virtual void Uncheck(ItemID id) = 0;
  virtual bool Checked(ItemID id) = 0;
};

// The platform's tray.
std::unique_ptr<Tray> NewPlatformTray();

// Runs `preferred` and, when it cannot show anything at all, `fallback` in
// its place; every call goes to the one that runs.
std::unique_ptr<Tray> NewTrayWithFallback(std::unique_ptr<Tray> preferred,
                                          std::unique_ptr<Tray> fallback);

// Opens `url` in the user's browser without waiting; failures are ignored.
// On Windows: rundll32 url.dll,FileProtocolHandler <url>.
void openBrowser(const std::string& url);

}  // namespace qb::tray
