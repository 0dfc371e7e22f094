// Text helpers shared by the logger, error messages and the protocol code.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb::base {

// `s` in double quotes with backslash escapes for quotes, backslashes and
// characters that cannot be printed; how every message shows a name or a URL.
std::string Quote(std::string_view s);

// Whether a log value must be quoted: empty, or holding a space, "=", a
// double quote, a control character or a character that cannot be printed.
bool NeedsLogQuoting(std::string_view s);

// A duration as hours, minutes and seconds with leading zero units left out
// and sub-second units for short values: 1.5s, 3m0s, 1h2m3s, 150ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// `s` without every trailing `c`.
std::string_view TrimRight(std::string_view s, char c);

// `s` without ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

// Equality under Unicode simple case folding (the Unicode Character
// Database's CaseFolding.txt), for names that users and drivers spell
// differently.
bool EqualFold(std::string_view a, std::string_view b);

// Equality ignoring the case of ASCII letters only, for protocol tokens such
// as HTTP header names and URL schemes.
bool AsciiEqualFold(std::string_view a, std::string_view b);

// Parses a decimal integer with an optional leading "+" or "-" that fits an
// int64. Returns false for anything else (empty, other characters, overflow).
bool ParseInt64(std::string_view s, int64_t* out);

// Formats an int as decimal. (GCC 12 has no <format>.)
std::string Itoa(int64_t v);

}  // namespace qb::base
