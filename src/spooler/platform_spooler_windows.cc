// The platform spooler on Windows: WinSpooler over winspool.drv and gdi32.dll.
#include "spooler/spooler.h"
#include "spooler/win/win_spooler.h"

namespace qb::spooler {

base::Result<std::shared_ptr<Spooler>> NewPlatformSpooler(base::LoggerPtr logger) {
  auto ws = win::NewWinSpooler(std::move(logger));
  if (!ws.ok()) return ws.error();
  return std::shared_ptr<Spooler>(std::move(ws).value());
}

}  // namespace qb::spooler
