/*
 * Adapts the portable UTF-16 converters to wchar_t and turns Windows error codes into Error
 * values. WinError builds on WinErrorCause, which pairs the text from WinErrorText with a detail
 * holding the numeric code.
 */
#include <windows.h>

#include "base/win_strings.h"

#include "base/utf.h"

namespace qb::base {

// wchar_t is UTF-16 on Windows, so the portable converters serve.
static_assert(sizeof(wchar_t) == sizeof(char16_t));

Result<std::wstring> ToWide(std::string_view s) {
  auto utf16 = ToUTF16(s);
  if (!utf16.ok()) return utf16.error();
  return std::wstring(reinterpret_cast<const wchar_t*>(utf16->data()), utf16->size());
}

std::string FromWide(const wchar_t* s, size_t maxUnits) {
  return FromUTF16(reinterpret_cast<const char16_t*>(s), maxUnits);
}

std::string FromWide(std::wstring_view s) {
  return FromUTF16(std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size()));
}

std::string WinErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
  // argument, hence the cast of &buf and the LocalFree. IGNORE_INSERTS leaves placeholders such as
  // %1 alone, as no arguments are passed.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
      0, nullptr);
  std::string text;
  if (n > 0 && buf) {
    text = FromWide(std::wstring_view(buf, n));
    LocalFree(buf);
    // "Access is denied.\r\n" becomes "Access is denied", which fits inside a longer message.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  // Reached for an unknown code, or when the system has no English text for it.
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
