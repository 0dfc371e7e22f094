/*
 * Fills a buffer from the system's preferred generator in one call; a negative NTSTATUS becomes an
 * error without its code.
 */
#include <windows.h>
// windows.h first
#include <bcrypt.h>

#include "base/win_strings.h"
#include "tray/enroll.h"

namespace qb::tray {

base::Error cryptoRandom(unsigned char* out, size_t n) {
  NTSTATUS st =
      BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st < 0) return base::Error::New("BCryptGenRandom failed");
  return base::Error();
}

}  // namespace qb::tray
