/*
 * Reads each folder straight from its environment variable, with no fallback: an unset or empty
 * one is an error.
 */
#include "base/user_dirs.h"

#include "base/file.h"

namespace qb::base {

namespace {

Result<std::string> envDir(const std::string& var) {
  auto dir = Getenv(var);
  if (!dir || dir->empty()) return Error::New("%" + var + "% is not defined");
  return *dir;
}

}  // namespace

Result<std::string> UserConfigDir() {
  return envDir("AppData");
}

Result<std::string> UserCacheDir() {
  return envDir("LocalAppData");
}

}  // namespace qb::base
