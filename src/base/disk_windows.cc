#include <windows.h>

#include "base/disk.h"
#include "base/win_strings.h"

namespace qb::base {

Result<int64_t> FreeSpace(const std::string& dir) {
  auto wide = ToWide(dir);
  if (!wide.ok()) return wide.error();
  ULARGE_INTEGER available{};
  // The first figure honours the user's disk quota, which is what limits us.
  if (!GetDiskFreeSpaceExW(wide->c_str(), &available, nullptr, nullptr)) {
    return WinError("GetDiskFreeSpaceEx " + dir, GetLastError());
  }
  return static_cast<int64_t>(available.QuadPart);
}

}  // namespace qb::base
