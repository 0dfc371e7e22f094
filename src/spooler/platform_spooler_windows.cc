// The platform spooler on Windows: WinSpooler over winspool.drv and gdi32.dll.
#include "spooler/spooler.h"
#include "spooler/win/win_spooler.h"
#include "spooler/win/win32_api.h"

namespace qb::agent {

base::Result<std::shared_ptr<WinSpooler>> NewWinSpooler(base::LoggerPtr log) {
  return newWinSpoolerOver(windowsWinApi(), std::move(log));
}

base::Result<std::shared_ptr<Spooler>> NewPlatformSpooler(base::LoggerPtr logger) {
  auto ws = NewWinSpooler(std::move(logger));
  if (!ws.ok()) return ws.error();
  return std::shared_ptr<Spooler>(std::move(ws).value());
}

}  // namespace qb::agent
