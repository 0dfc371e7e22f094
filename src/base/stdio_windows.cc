#include <windows.h>

#include "base/stdio.h"

namespace qb::base {

namespace {
void writeAll(DWORD which, std::string_view s) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!s.empty()) {
    DWORD written = 0;
    DWORD chunk = s.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(s.size());
    if (!WriteFile(h, s.data(), chunk, &written, nullptr) || written == 0) return;
    s.remove_prefix(written);
  }
}
}  // namespace

void WriteStdout(std::string_view s) {
  writeAll(STD_OUTPUT_HANDLE, s);
}
void WriteStderr(std::string_view s) {
  writeAll(STD_ERROR_HANDLE, s);
}

}  // namespace qb::base
