// The platform spooler where libcups is installed (Linux, macOS).
#include "spooler/cups/spooler_cups.h"
#include "spooler/spooler.h"

namespace qb::spooler {

base::Result<std::shared_ptr<Spooler>> NewPlatformSpooler(base::LoggerPtr logger) {
  return std::shared_ptr<Spooler>(std::make_shared<cups::CupsSpooler>(std::move(logger)));
}

}  // namespace qb::spooler
