// The per-user "Start at login" preference. It defaults to on: a user who
// never touched it has it enabled. The program does not register itself for
// launch at sign-in; whatever starts it there runs `tray -autostart`, which
// ends quietly when the preference is off.
//
// Windows: HKCU\Software\Quillbridge\Agent, value "StartAtLogin", written as
// a REG_DWORD 1 or 0; read from a 4-byte REG_DWORD or an 8-byte REG_QWORD,
// non-zero meaning on. Elsewhere: the file "start-at-login" in the user's
// quillbridge config folder holding the decimal number.
#pragma once

#include "base/error.h"

namespace qb::tray {

// The preference; every failure to read it (no key, no value, another type
// or size) reads as on.
bool StartAtLogin();

// Stores the preference, creating the key (or folder) when missing. Returns
// the error of opening or writing.
base::Error SetStartAtLogin(bool on);

}  // namespace qb::tray
