// URLs as the HTTP and WebSocket transports of every platform handle them:
// parsing for dials, references of redirects, credentials and redaction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qb::transport {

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

// The scheme that `url` starts with, in lower case; "" when it starts with none.
std::string urlScheme(std::string_view url);

// Parses an absolute hierarchical URL (scheme://authority/path?query).
// Fails for relative references, a missing host or a bad port, with an error
// that carries the URL redacted (below).
base::Result<ParsedUrl> parseUrl(std::string_view url);

// The absolute URL that `ref` (a Location value) names relative to `base`.
std::string resolveReference(const ParsedUrl& base, std::string_view ref);

// Same scheme, host and port: where credentials may follow a redirect.
bool sameOrigin(const ParsedUrl& a, const ParsedUrl& b);

// The user and password written in the URL's user information, each
// percent-decoded, as libcurl sends them ("user:pa%3Ass" gives "user" and
// "pa:ss"; "user" alone an empty password); nothing when the URL names none.
std::optional<std::pair<std::string, std::string>> urlCredentials(const ParsedUrl& u);

// The value of an Authorization header with Basic credentials (RFC 7617).
std::string basicAuthorization(std::string_view user, std::string_view password);

// `url` fit for a log line, an error text or the ledger: its user
// information and its query (or fragment) replaced by a mask, since either may
// carry a secret (a password, a signed URL's token). Where the user
// information has no clear end (a password holding "/", "?" or "#"), the mask
// runs to the last "@", hiding too much rather than part of a password.
std::string redactUrl(std::string_view url);

}  // namespace qb::transport
