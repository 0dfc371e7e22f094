// NewPlatformSpooler on systems with neither the Windows spooler nor libcups.
// WinSpooler and realWinspool still build here, over the in-memory fake of
// the tests.
#include "spooler/spooler.h"

namespace qb::spooler {

base::Result<std::shared_ptr<Spooler>> NewPlatformSpooler(base::LoggerPtr) {
  return base::Error::New("no print system adapter for this platform (built without libcups)");
}

}  // namespace qb::spooler
