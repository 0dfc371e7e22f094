#include "spooler/spooler.h"

namespace qb::spooler {

base::Result<std::optional<std::string>> Spooler::FindByTag(const base::ContextPtr&,
                                                            const std::string&,
                                                            const std::string&) {
  return base::Error::New("this spooler keeps no job tags");
}

}  // namespace qb::spooler
