#include <windows.h>

#include "cmd/qbagent/app.h"

namespace qb::cmd {

namespace {
bool usable(HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD type = GetFileType(h);
  return type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}
}  // namespace

void attachConsole() {
  // Output redirected to a file or pipe by whoever started us stays where it
  // was sent: attaching to the parent's console would silently steal it.
  HANDLE inherited = GetStdHandle(STD_OUTPUT_HANDLE);
  if (usable(inherited) && GetFileType(inherited) != FILE_TYPE_CHAR) return;

  using AttachFn = BOOL(WINAPI*)(DWORD);
  HMODULE kernel = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto attach = kernel ? reinterpret_cast<AttachFn>(
                             reinterpret_cast<void*>(GetProcAddress(kernel, "AttachConsole")))
                       : nullptr;
  if (attach && attach(ATTACH_PARENT_PROCESS)) {
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (out != INVALID_HANDLE_VALUE) {
      SetStdHandle(STD_OUTPUT_HANDLE, out);
      SetStdHandle(STD_ERROR_HANDLE, out);
    }
    HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
    if (in != INVALID_HANDLE_VALUE) SetStdHandle(STD_INPUT_HANDLE, in);
    return;
  }
  if (usable(inherited)) return;
  // No console and nothing inherited: send output nowhere rather than fail writes.
  HANDLE nulOut =
      CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (nulOut != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_OUTPUT_HANDLE, nulOut);
    SetStdHandle(STD_ERROR_HANDLE, nulOut);
  }
  HANDLE nulIn = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  if (nulIn != INVALID_HANDLE_VALUE) SetStdHandle(STD_INPUT_HANDLE, nulIn);
}

}  // namespace qb::cmd
