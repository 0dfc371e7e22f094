// The per-user folders where programs keep their settings and caches, as the
// platform defines them. Each fails with the reason when the environment does
// not name the folder.
#pragma once

#include <string>

#include "base/error.h"

namespace qb::base {

// %AppData% on Windows; $XDG_CONFIG_HOME or ~/.config elsewhere.
Result<std::string> UserConfigDir();
// %LocalAppData% on Windows; $XDG_CACHE_HOME or ~/.cache elsewhere.
Result<std::string> UserCacheDir();

}  // namespace qb::base
