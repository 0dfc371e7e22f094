/*
 * Fills a buffer from the kernel's random source, looping because one call may give fewer bytes or
 * be interrupted.
 */
#include <sys/random.h>

#include <cerrno>

#include "tray/enroll.h"

namespace qb::tray {

base::Error cryptoRandom(unsigned char* out, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Error::FromErrno("getrandom", errno);
    out += got;
    n -= static_cast<size_t>(got);
  }
  return base::Error();
}

}  // namespace qb::tray
