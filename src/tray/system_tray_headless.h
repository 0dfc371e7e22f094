// A tray without an icon, for desktops with no notification area we can
// reach: it keeps the menu's state and shows nothing, so the agent still runs
// in desktop mode and the process ends on a signal.
#pragma once

#include <memory>

#include "tray/tray.h"

namespace qb::tray {

std::unique_ptr<Tray> NewHeadlessTray();

}  // namespace qb::tray
