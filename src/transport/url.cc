/*
 * Parses absolute URLs, resolves redirect references, builds Basic credentials and masks URLs for
 * display. schemeLength decides for parsing, resolving and redaction alike whether a string starts
 * with a scheme. parseUrl cuts the string into a ParsedUrl, and resolveReference, sameOrigin and
 * urlCredentials work from that struct. Failed parses pass the whole URL through redactUrl, which
 * scans the raw text by itself and so also handles input that parseUrl refuses. The functions
 * share no mutable state.
 */
#include "transport/url.h"

#include <cctype>
#include <memory>
#include <vector>

#include "base/strings.h"

namespace qb::transport {

using base::Error;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values, so bytes above 127 go through unsigned char
  // first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The length of a leading "scheme:", or 0 when `s` does not start with one.
size_t schemeLength(std::string_view s) {
  // A scheme must begin with a letter, so ":x" and "1a:x" have none.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == ':') return i;
    // A "/" or "?" ends the search, so a colon later in a relative path, as in "a/b:c", does not
    // make a scheme. "localhost:8080" does pass with length 9, and parseUrl then rejects it for
    // lacking "//".
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Compares exactly, so the scheme must already be lower case. 0 means that the scheme has no known
// default.
uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view path) {
  // The segments are views into `path`; nothing is copied until they are joined.
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path[0] == '/';
  size_t i = absolute ? 1 : 0;
  bool trailingSlash = false;
  // `<=` gives a path ending in "/" a last, empty segment: "/a/" yields "a" and "", which join to
  // "/a/" again. The loop ends because i becomes size + 1 after the last segment.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    trailingSlash = false;
    if (seg == ".") {
      trailingSlash = true;
    } else if (seg == "..") {
      // A ".." above the root is dropped: "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      trailingSlash = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  // A final "." or ".." names a directory, so "/a/b/.." gives "/a/", not "/a". The check on back()
  // keeps "/.." from becoming "//".
  if (trailingSlash && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

std::string_view stripFragment(std::string_view s) {
  size_t hash = s.find('#');
  return hash == std::string_view::npos ? s : s.substr(0, hash);
}

}  // namespace

std::string urlScheme(std::string_view url) {
  return lower(url.substr(0, schemeLength(url)));
}

std::string ParsedUrl::HostHeader() const {
  // Parsing removed the brackets of an IPv6 literal; a colon in the host is the sign that they
  // must return, so "::1" with port 81 gives "[::1]:81".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // A port that the URL did not spell out stays out, even though `port` holds the default by then.
  if (explicitPort) h += ":" + std::to_string(port);
  return h;
}

std::string ParsedUrl::Origin() const {
  return scheme + "://" + HostHeader();
}

base::Result<ParsedUrl> parseUrl(std::string_view url) {
  size_t schemeLen = schemeLength(url);
  if (schemeLen == 0)
    return Error::New("parse " + base::Quote(redactUrl(url)) + ": missing scheme");
  ParsedUrl u;
  u.scheme = lower(url.substr(0, schemeLen));
  std::string_view rest = url.substr(schemeLen + 1);
  if (rest.substr(0, 2) != "//") {
    return Error::New("parse " + base::Quote(redactUrl(url)) + ": not a hierarchical URL");
  }
  rest.remove_prefix(2);
  rest = stripFragment(rest);
  size_t authEnd = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view target = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  // The last "@" splits the authority, so a user name or password may itself contain an unescaped
  // "@".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Error::New("parse " + base::Quote(redactUrl(url)) + ": unclosed IPv6 literal");
    }
    // "[::1]:81" gives host "::1" and leaves ":81" for the port. "[]" gives an empty host, which
    // fails below.
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return Error::New("parse " + base::Quote(redactUrl(url)) + ": bad authority");
      portText = after.substr(1);
      u.explicitPort = true;
    }
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      u.explicitPort = true;
      authority = authority.substr(0, colon);
    }
    u.host = std::string(authority);
  }
  if (u.host.empty()) return Error::New("parse " + base::Quote(redactUrl(url)) + ": missing host");
  if (u.explicitPort) {
    if (portText.empty()) {
      // "http://host:/" names the default port.
      u.explicitPort = false;
    } else {
      int64_t port = 0;
      bool digits = portText.find_first_not_of("0123456789") == std::string_view::npos;
      // The digit check comes first, so signs and spaces never reach ParseInt64. The range check
      // must precede the cast to uint16_t, which would turn 65537 into 1.
      if (!digits || !base::ParseInt64(portText, &port) || port < 1 || port > 65535) {
        // With an "@" further on, the "port" may be the start of a password.
        bool mayBeSecret = url.find('@', schemeLen) != std::string_view::npos;
        return Error::New("parse " + base::Quote(redactUrl(url)) + ": invalid port" +
                          (mayBeSecret ? "" : " " + base::Quote(portText)));
      }
      u.port = static_cast<uint16_t>(port);
    }
  }
  if (!u.explicitPort) u.port = defaultPort(u.scheme);
  u.target =
      target.empty() ? "/" : (target[0] == '?' ? "/" + std::string(target) : std::string(target));
  return u;
}

std::string resolveReference(const ParsedUrl& base, std::string_view ref) {
  ref = stripFragment(ref);
  // A reference with its own scheme is returned without its fragment but otherwise as written,
  // with no dot segments removed.
  if (schemeLength(ref) > 0) return std::string(ref);
  if (ref.substr(0, 2) == "//") return base.scheme + ":" + std::string(ref);
  std::string_view basePath = base.target;
  size_t q = basePath.find('?');
  std::string_view baseQuery = q == std::string_view::npos ? "" : basePath.substr(q);
  basePath = basePath.substr(0, q);
  // An empty reference, or one that was only a fragment, names the base itself, query included. A
  // reference of "?x" keeps the path and replaces the query.
  if (ref.empty()) return base.Origin() + std::string(basePath) + std::string(baseQuery);
  if (ref[0] == '?') return base.Origin() + std::string(basePath) + std::string(ref);
  size_t refQ = ref.find('?');
  std::string_view refPath = ref.substr(0, refQ);
  std::string_view refQuery = refQ == std::string_view::npos ? "" : ref.substr(refQ);
  std::string merged;
  if (!refPath.empty() && refPath[0] == '/') {
    merged = std::string(refPath);
  } else {
    size_t slash = basePath.rfind('/');
    // Keeps the base path up to its last "/": base "/a/b?q" with "../c" merges to "/a/../c", which
    // becomes "/c". The base query has been cut off already, so a "/" in it cannot count.
    merged = std::string(slash == std::string_view::npos ? "/" : basePath.substr(0, slash + 1));
    merged += refPath;
  }
  // The query is appended after the dot segments are removed, so dots and slashes in it survive.
  // Origin() leaves out the base's user information.
  return base.Origin() + removeDotSegments(merged) + std::string(refQuery);
}

bool sameOrigin(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && lower(a.host) == lower(b.host) && a.port == b.port;
}

namespace {

// %XX becomes the byte it names; a "%" not followed by two hex digits stays.
std::string percentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs two characters after the "%", so a trailing "%4" is kept. Decoded bytes are not
    // scanned again: "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> urlCredentials(const ParsedUrl& u) {
  if (u.userinfo.empty()) return std::nullopt;
  std::string_view info = u.userinfo;
  // Splits at the first colon, and before decoding, so that a "%3A" in the user name is not taken
  // for the separator. Later colons belong to the password.
  size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::make_pair(percentDecode(info), std::string());
  return std::make_pair(percentDecode(info.substr(0, colon)),
                        percentDecode(info.substr(colon + 1)));
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = std::string(user) + ":" + std::string(password);
  std::string out = "Basic ";
  size_t i = 0;
  // Each three bytes become four characters of six bits: "a:b" gives the indices 24, 19, 41 and
  // 34, so "YTpi". The unsigned casts stop bytes above 127 from sign-extending over their
  // neighbours.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes may be left over; the missing bits are zero and "=" pads the group to four:
  // "a:" gives "YTo=" and ":" gives "Og==".
  if (i + 1 == in.size()) {
    uint32_t v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

namespace {

// Whether `s` reads as a host with an optional port: what a URL's authority
// holds when it carries no user information.
bool isHostAndPort(std::string_view s) {
  if (s.find('@') != std::string_view::npos) return false;
  if (!s.empty() && s[0] == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    s.remove_prefix(close + 1);
    if (s.empty()) return true;
    if (s[0] != ':') return false;
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return true;
  // An empty port passes, since nothing follows the colon. A second colon fails, as it is not a
  // digit.
  return s.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
}

}  // namespace

std::string redactUrl(std::string_view url) {
  constexpr std::string_view kMask = "xxxxx";
  size_t schemeLen = schemeLength(url);
  // schemeLen is the index of the colon, so schemeLen + 1 is at most the size and substr cannot
  // throw.
  bool hierarchical = schemeLen != 0 && url.substr(schemeLen + 1, 2) == "//";
  std::string out;
  size_t rest = 0;
  if (hierarchical) {
    // A password may hold "/", "?" or "#" unescaped ("http://dave:pa/ss@host"),
    // so the user information cannot end at the first of them: unless the
    // text up to there is a plain host and port, it runs to the last "@".
    size_t authStart = schemeLen + 3;
    size_t authEnd = url.find_first_of("/?#", authStart);
    if (authEnd == std::string_view::npos) authEnd = url.size();
    size_t at = url.rfind('@');
    if (at != std::string_view::npos && at >= authStart &&
        !isHostAndPort(url.substr(authStart, authEnd - authStart))) {
      out = std::string(url.substr(0, authStart)) + std::string(kMask);
      rest = at;
    }
  }
  // Signed URLs carry their token in the query; a fragment may hold one too.
  size_t query = url.find_first_of("?#", rest);
  out += url.substr(rest, query == std::string_view::npos ? url.size() - rest : query - rest);
  if (query != std::string_view::npos) {
    out += url[query];
    out += kMask;
  }
  return out;
}

}  // namespace qb::transport
