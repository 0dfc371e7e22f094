#include <windows.h>

#include "base/win_strings.h"

namespace qb::base {

Result<std::wstring> ToWide(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return Error::New("invalid argument");
  if (s.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return WinError("convert to UTF-16", GetLastError());
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string FromWide(const wchar_t* s, size_t maxUnits) {
  if (!s) return "";
  size_t len = 0;
  while (len < maxUnits && s[len] != L'\0') ++len;
  return FromWide(std::wstring_view(s, len));
}

std::string FromWide(std::wstring_view s) {
  if (s.empty()) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::string WinErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
      0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = FromWide(std::wstring_view(buf, n));
    LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error WinErrorCause(unsigned long code) {
  return Error::WithDetail(WinErrorText(code), std::make_shared<WinErrorDetail>(code));
}

Error WinError(std::string_view what, unsigned long code) {
  return Error::Wrap(what, WinErrorCause(code));
}

}  // namespace qb::base
