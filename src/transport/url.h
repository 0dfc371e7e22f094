// Pieces shared by the HTTP and WebSocket transports of every platform:
// URL handling for redirects and dials, status texts and the error values
// that callers inspect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::agent {

struct ParsedUrl {
  std::string scheme;    // lower case
  std::string userinfo;  // as written; empty when absent
  std::string host;      // IPv6 literals without their brackets
  uint16_t port = 0;     // as written, else the scheme's default (0 when it has none)
  bool explicitPort = false;
  std::string target;  // path and query as written, "/" when empty; no fragment

  // host[:port] the way a Host header names it.
  std::string HostHeader() const;
  // scheme://host[:port], without user information.
  std::string Origin() const;
};

// Parses an absolute hierarchical URL (scheme://authority/path?query).
// Fails for relative references, a missing host or a bad port.
base::Result<ParsedUrl> parseUrl(std::string_view url);

// The absolute URL that `ref` (a Location value) names relative to `base`.
std::string resolveReference(const ParsedUrl& base, std::string_view ref);

// Same scheme, host and port: where credentials may follow a redirect.
bool sameOrigin(const ParsedUrl& a, const ParsedUrl& b);

// 301, 302, 303, 307, 308.
bool isRedirectStatus(int status);

// "404 Not Found": the code and the reason as sent, or the standard reason
// when none was sent (HTTP/2 has none).
std::string statusText(int status, std::string_view reason);
// The standard reason phrase, empty for unknown codes.
std::string_view standardReason(int status);

// The value of an Authorization header with Basic credentials (RFC 7617).
std::string basicAuthorization(std::string_view user, std::string_view password);

// `url` with any password in its user information replaced, for error texts.
std::string redactUrl(std::string_view url);

// "<METHOD> \"<url>\": <cause>", keeping `cause` reachable.
base::Error requestError(std::string_view method, std::string_view url, const base::Error& cause);

// Close codes that may travel in a close frame (RFC 6455 7.4).
bool wsCodeCanTravel(int code);
// The read error for a close frame from the peer: carries WsCloseDetail.
base::Error wsCloseError(int code, std::string reason);
// The read error for a message over `limit` bytes: carries WsCloseDetail 1009.
base::Error wsReadLimitError(size_t limit);
// The dial error for a refused upgrade: carries HttpStatusDetail.
base::Error wsDeclinedError(int status);

}  // namespace qb::agent
