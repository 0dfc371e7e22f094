// Keeps the notification-area icon shown through Shell_NotifyIcon's quirks.
// Early at sign-in NIM_ADD often fails after its timeout although Explorer
// did add the icon: every later NIM_ADD then fails too (the icon exists) and
// the icon would keep its first state for the whole session. Before the
// shell is up at all, both fail, and the caller tries again on a timer.
#pragma once

#include <windows.h>
// windows.h first
#include <shellapi.h>

#include <functional>

namespace qb::tray {

class NotifyIcon {
 public:
  // Shell_NotifyIconW in the program; a fake in tests.
  using Shell = std::function<bool(DWORD message, NOTIFYICONDATAW* data)>;

  explicit NotifyIcon(Shell shell) : shell_(std::move(shell)) {}

  // Shows `data` (with NIF_MESSAGE, so that it can also add the icon):
  // adds the icon, or brings it up to date once the shell has it. False
  // while the shell has no icon of ours: try again later.
  bool Show(NOTIFYICONDATAW data);
  // The shell started again (TaskbarCreated): the icon went with the old one.
  void Forget() { added_ = false; }
  // Removes the icon, if the shell has it.
  void Remove(NOTIFYICONDATAW data);

 private:
  Shell shell_;
  bool added_ = false;
};

}  // namespace qb::tray
