#include <unistd.h>

#include <cerrno>

#include "base/stdio.h"

namespace qb::base {

namespace {
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void WriteStdout(std::string_view s) {
  writeAll(STDOUT_FILENO, s);
}
void WriteStderr(std::string_view s) {
  writeAll(STDERR_FILENO, s);
}

}  // namespace qb::base
