#include <windows.h>

#include "base/stdio.h"

#include "base/win_strings.h"

namespace qb::base {

namespace {

// A console shows bytes in its own code page, so UTF-8 printer names and
// paths would come out garbled: it is given UTF-16 instead.
bool writeConsole(HANDLE h, std::string_view s) {
  auto wide = ToWide(s);
  if (!wide.ok()) return false;
  std::wstring_view rest = *wide;
  while (!rest.empty()) {
    DWORD written = 0;
    DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
    if (!WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return true;
    rest.remove_prefix(written);
  }
  return true;
}

void writeAll(DWORD which, std::string_view s) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  // Redirected output (a file, a pipe) stays UTF-8.
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode) && writeConsole(h, s)) return;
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

Result<std::string> ReadStdinLine(size_t max) {
  std::string line;
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return line;
  // A byte at a time: what follows the line stays for whoever reads next.
  while (line.size() < max && (line.empty() || line.back() != '\n')) {
    char c;
    DWORD n = 0;
    if (!ReadFile(h, &c, 1, &n, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) break;  // the writer closed the pipe
      return WinError("read standard input", code);
    }
    if (n == 0) break;
    line.push_back(c);
  }
  return line;
}

}  // namespace qb::base
