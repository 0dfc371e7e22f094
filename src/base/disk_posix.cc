#include <sys/statvfs.h>

#include <cerrno>

#include "base/disk.h"

namespace qb::base {

Result<int64_t> FreeSpace(const std::string& dir) {
  struct statvfs fs {};
  if (statvfs(dir.c_str(), &fs) != 0) {
    return Error::FromErrno("statvfs " + dir, errno);
  }
  // f_bavail, not f_bfree: the blocks kept for root are not ours to fill.
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

}  // namespace qb::base
