// The tray command's platform parts on Windows.
#include <windows.h>

#include "cmd/qbagent/tray_desktop.h"

namespace qb::cmd {

bool acquireTraySingleton() {
  // The handle is never closed: the name stays taken until the process ends.
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\QuillbridgeAgentTray");
  return h != nullptr && GetLastError() != ERROR_ALREADY_EXISTS;
}

}  // namespace qb::cmd
