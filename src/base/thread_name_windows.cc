#include "base/thread_name.h"

#include <windows.h>

#include "base/win_strings.h"

namespace qb::base {

void NameThread(const char* name) {
  // SetThreadDescription came with Windows 10 1607: looked up, not linked, so
  // the program still starts on systems without it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  auto wide = ToWide(name);
  if (set == nullptr || !wide.ok()) return;
  set(GetCurrentThread(), wide->c_str());
}

}  // namespace qb::base
