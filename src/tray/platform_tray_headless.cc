// NewPlatformTray where the build has no D-Bus library for a status-notifier
// icon.
#include "tray/system_tray_headless.h"

namespace qb::tray {

std::unique_ptr<Tray> NewPlatformTray() {
  return NewHeadlessTray();
}

}  // namespace qb::tray
