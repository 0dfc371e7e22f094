// The enrollment page's handler is fuzzed without its listener: the loopback
// server's socket side (Boost.Beast) is not built into the fuzz targets.
#include "tray/local_server.h"

namespace qb::tray {

base::Result<std::unique_ptr<LocalServer>> LocalServer::Start(PathSource, ServerHandler,
                                                              const base::ContextPtr&) {
  return base::Error::New("no loopback server in the fuzz targets");
}

}  // namespace qb::tray
