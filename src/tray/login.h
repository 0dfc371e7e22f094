// The per-user "Start at login" setting. Whatever starts the program at
// sign-in runs `tray -autostart`, which ends quietly when the setting is off.
//
// Windows: the preference HKCU\Software\Quillbridge\Agent, value
// "StartAtLogin", written as a REG_DWORD 1 or 0; read from a 4-byte REG_DWORD
// or an 8-byte REG_QWORD, non-zero meaning on. It defaults to on: a user who
// never touched it has it enabled. The installer writes the Run value that
// starts the tray. A user who disabled that Run value in Task Manager's
// Startup tab (or Settings' Startup apps) has it off, whatever the
// preference; turning it on in the menu enables the Run value again.
//
// Elsewhere (freedesktop.org desktops): the setting is the autostart entry
// "qbagent.desktop" in $XDG_CONFIG_HOME/autostart (~/.config/autostart),
// which runs this program as `tray -autostart`: on means the entry is there
// and not turned off by the desktop's session settings (Hidden=true, or
// X-GNOME-Autostart-enabled=false). The user's last choice is kept in the
// file "start-at-login" in the user's quillbridge config folder (1 or 0). The
// default is on too, but only where a tray has run: the first StartAtLogin of
// a user who never chose writes the entry, so a user who starts the tray once
// gets it again at the next login and users who never start it get none.
#pragma once

#include "base/error.h"

namespace qb::tray {

// The setting. Windows: every failure to read it (no key, no value, another
// type or size) reads as on. Elsewhere: whether the entry is there, after
// writing it for a user who never chose; false when it cannot be written.
bool StartAtLogin();

// Stores the setting, creating the key (or folders) when missing: on Windows
// the preference; elsewhere the choice, then the entry written or removed.
// Returns the error of opening or writing, which leaves the entry as it was.
base::Error SetStartAtLogin(bool on);

}  // namespace qb::tray
