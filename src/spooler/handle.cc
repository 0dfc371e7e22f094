/*
 * Converts between a spool handle and its job ID and printer, cutting at the first colon so that a
 * printer name holding colons survives the round trip: "12:a:b" gives job 12 on "a:b".
 */
#include "spooler/handle.h"

#include "base/strings.h"

namespace qb::spooler {

std::string FormatHandle(uint32_t jobID, std::string_view printer) {
  std::string h = std::to_string(jobID);
  h.push_back(':');
  h.append(printer);
  return h;
}

base::Result<HandleParts> ParseHandle(std::string_view handle) {
  size_t colon = handle.find(':');
  if (colon == std::string_view::npos) {
    return base::Error::New("malformed spool handle " + base::Quote(handle));
  }
  std::string_view num = handle.substr(0, colon);
  // Digits only: no sign, no spaces, nothing empty.
  const char* why = nullptr;
  uint64_t v = 0;
  if (num.empty()) why = "invalid syntax";
  for (char c : num) {
    if (c < '0' || c > '9') {
      why = "invalid syntax";
      break;
    }
    if (!why) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      // The check after each digit keeps v within 32 bits before the next multiplication, so the
      // 64-bit arithmetic cannot wrap. Later characters are still scanned, so "99999999999x"
      // reports invalid syntax, not range.
      if (v > 0xFFFFFFFFull) why = "value out of range";
    }
  }
  if (why) {
    base::Error cause = base::Error::New("parse job ID " + base::Quote(num) + ": " + why);
    return base::Error::Wrap("malformed spool handle " + base::Quote(handle), cause);
  }
  return HandleParts{std::string(handle.substr(colon + 1)), static_cast<uint32_t>(v)};
}

}  // namespace qb::spooler
