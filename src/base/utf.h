// UTF-8 decoding and encoding, and UTF-16 for the Windows calls (and for the
// code that is tested against a fake of them on every platform).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::base {

// The code point of the UTF-8 sequence at s[i], with *len set to its length;
// -1 with *len = 1 for an invalid sequence (cut short, overlong, a surrogate,
// beyond U+10FFFF).
int32_t DecodeUTF8(std::string_view s, size_t i, size_t* len);
// Appends code point `r` (at most U+10FFFF) as UTF-8.
void AppendUTF8(std::string& out, uint32_t r);

// UTF-8 to UTF-16. Fails with "invalid argument" when `s` holds a NUL, which
// Windows would take as the end of the text. Invalid UTF-8 becomes U+FFFD.
Result<std::u16string> ToUTF16(std::string_view s);
// UTF-16 to UTF-8, up to the first NUL or `maxUnits` units; unpaired
// surrogates become U+FFFD. A null pointer gives "".
std::string FromUTF16(const char16_t* s, size_t maxUnits = static_cast<size_t>(-1));
// Every unit of `s`, NULs included.
std::string FromUTF16(std::u16string_view s);

}  // namespace qb::base
