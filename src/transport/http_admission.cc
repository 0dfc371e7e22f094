/*
 * Parses a response's declared length and judges whether a body may follow.
 */
#include "transport/http_admission.h"

#include "base/strings.h"

namespace qb::transport {

std::optional<int64_t> contentLengthOf(std::string_view value) {
  int64_t n = 0;
  // "-5" parses, so the sign needs its own check.
  if (!base::ParseInt64(base::TrimSpace(value), &n) || n < 0) return std::nullopt;
  return n;
}

bool bodyMayFollow(std::string_view method, int status, std::optional<int64_t> contentLength) {
  if (method == "HEAD" || status < 200 || status == 204 || status == 304) return false;
  // An absent length still allows a body: chunked responses send none.
  return !(contentLength && *contentLength == 0);
}

}  // namespace qb::transport
