/*
 * Both folders come from one lookup, which only composes a path and creates nothing.
 */
#include "base/user_dirs.h"

#include "base/file.h"

namespace qb::base {

namespace {

// $<xdgVar> when set (it must be absolute), else $HOME/<homeSubdir>.
Result<std::string> xdgDir(const std::string& xdgVar, const std::string& homeSubdir) {
  auto xdg = Getenv(xdgVar);
  // An empty variable counts as unset and falls through to $HOME, while a relative path is an
  // error rather than a reason to fall back.
  if (xdg && !xdg->empty()) {
    if ((*xdg)[0] != '/') return Error::New("path in $" + xdgVar + " is relative");
    return *xdg;
  }
  auto home = Getenv("HOME");
  if (!home || home->empty()) {
    return Error::New("neither $" + xdgVar + " nor $HOME are defined");
  }
  return *home + "/" + homeSubdir;
}

}  // namespace

Result<std::string> UserConfigDir() {
  return xdgDir("XDG_CONFIG_HOME", ".config");
}

Result<std::string> UserCacheDir() {
  return xdgDir("XDG_CACHE_HOME", ".cache");
}

}  // namespace qb::base
