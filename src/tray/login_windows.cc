#include <windows.h>

#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/win_strings.h"
#include "tray/login.h"

namespace qb::tray {

namespace {

constexpr wchar_t kKeyPath[] = L"Software\\Quillbridge\\Agent";
constexpr wchar_t kValueName[] = L"StartAtLogin";
// Where Task Manager's Startup tab (and Settings' Startup apps) keeps the
// user's "Disabled" for the installer's Run value "QuillbridgeAgent": a
// binary value whose first byte is odd when disabled (3, or 7), even when
// enabled, followed by when it was changed.
constexpr wchar_t kApprovedPath[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
constexpr wchar_t kRunValueName[] = L"QuillbridgeAgent";

struct KeyDeleter {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
using ScopedKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyDeleter>;

bool disabledInStartupApps() {
  BYTE data[12] = {};
  DWORD size = sizeof(data), type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, kApprovedPath, kRunValueName, RRF_RT_REG_BINARY, &type, data,
                   &size) != ERROR_SUCCESS) {
    return false;
  }
  return size >= 1 && (data[0] & 1) != 0;
}

// Undoes a "Disabled" from Task Manager, since the user has now asked the
// program itself to start at login.
base::Error enableInStartupApps() {
  if (!disabledInStartupApps()) return base::Error();
  const BYTE enabled[12] = {2};
  LSTATUS rc = RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedPath, kRunValueName, REG_BINARY, enabled,
                               sizeof(enabled));
  if (rc != ERROR_SUCCESS) return base::WinErrorCause(static_cast<unsigned long>(rc));
  return base::Error();
}

}  // namespace

bool StartAtLogin() {
  if (disabledInStartupApps()) return false;
  HKEY raw = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, KEY_QUERY_VALUE, &raw) != ERROR_SUCCESS) {
    return true;
  }
  ScopedKey key(raw);
  DWORD type = 0;
  uint64_t data = 0;
  DWORD size = sizeof(data);
  if (RegQueryValueExW(key.get(), kValueName, nullptr, &type, reinterpret_cast<BYTE*>(&data),
                       &size) != ERROR_SUCCESS) {
    return true;
  }
  if (type == REG_DWORD && size == 4) return static_cast<uint32_t>(data) != 0;
  if (type == REG_QWORD && size == 8) return data != 0;
  return true;
}

base::Error SetStartAtLogin(bool on) {
  HKEY raw = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &raw, nullptr);
  if (rc != ERROR_SUCCESS) return base::WinErrorCause(static_cast<unsigned long>(rc));
  ScopedKey key(raw);
  DWORD value = on ? 1 : 0;
  rc = RegSetValueExW(key.get(), kValueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                      sizeof(value));
  if (rc != ERROR_SUCCESS) return base::WinErrorCause(static_cast<unsigned long>(rc));
  return on ? enableInStartupApps() : base::Error();
}

}  // namespace qb::tray
