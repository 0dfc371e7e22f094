// UTF-8 <-> UTF-16 for Windows calls.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::base {

// Fails with "invalid argument" when `s` holds a NUL, which Windows would
// silently treat as the end of the text.
Result<std::wstring> ToWide(std::string_view s);
// Converts up to the first NUL; invalid UTF-16 becomes U+FFFD.
std::string FromWide(const wchar_t* s, size_t maxUnits = static_cast<size_t>(-1));
std::string FromWide(std::wstring_view s);

// The text of a Windows error code, as the system words it.
std::string WinErrorText(unsigned long code);
// An error "<what>: <system text>" carrying the code.
Error WinError(std::string_view what, unsigned long code);
// The system text of `code` as an error carrying the code, for messages
// that append it after their own "<what>: ".
Error WinErrorCause(unsigned long code);

}  // namespace qb::base
