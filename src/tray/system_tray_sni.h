// The tray of Linux desktops: a StatusNotifierItem on the session bus with its
// menu as com.canonical.dbusmenu, which KDE Plasma, GNOME with the
// AppIndicator extension, XFCE and other panels show. Without a session bus
// it runs as the headless tray.
#pragma once

#include <memory>

#include "base/log.h"
#include "tray/tray.h"

namespace qb::tray {

// `logger` hears why the icon is missing, if it is.
std::unique_ptr<Tray> NewStatusNotifierTray(base::LoggerPtr logger);

}  // namespace qb::tray
