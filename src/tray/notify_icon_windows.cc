#include "tray/notify_icon_windows.h"

namespace qb::tray {

bool NotifyIcon::Show(NOTIFYICONDATAW data) {
  if (added_ && shell_(NIM_MODIFY, &data)) return true;
  // Not added yet, or gone with a shell that restarted before saying so.
  // A NIM_ADD that fails may still have added the icon, which NIM_MODIFY
  // then finds.
  added_ = shell_(NIM_ADD, &data) || shell_(NIM_MODIFY, &data);
  return added_;
}

void NotifyIcon::Remove(NOTIFYICONDATAW data) {
  if (!added_) return;
  shell_(NIM_DELETE, &data);
  added_ = false;
}

}  // namespace qb::tray
