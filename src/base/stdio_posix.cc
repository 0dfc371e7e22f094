/*
 * Moves bytes to and from the standard streams with bare write and read calls.
 */
#include <unistd.h>

#include <cerrno>

#include "base/stdio.h"

namespace qb::base {

namespace {
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    // A signal interrupted the call before any byte moved, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A write may take only part of the text; the loop sends the rest.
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

Result<std::string> ReadStdinLine(size_t max) {
  // A byte at a time: what follows the line stays for whoever reads next.
  std::string line;
  while (line.size() < max && (line.empty() || line.back() != '\n')) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno("read standard input", errno);
    // End of input: an unfinished last line is returned as it is.
    if (n == 0) break;
    line.push_back(c);
  }
  return line;
}

}  // namespace qb::base
