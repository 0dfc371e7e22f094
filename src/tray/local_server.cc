// The parts of the loopback server that do not touch sockets.
#include "tray/local_server.h"
#include "base/strings.h"

namespace qb::tray {

namespace {

// Returns -1 for a character that is no hex digit, so that unescapeQuery can refuse the escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `key` in an "a=b&c=d" text; nothing when absent.
std::optional<std::string> lookupForm(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // Without the npos test, amp + 1 would wrap to 0 and the last pair would be read forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    size_t eq = pair.find('=');
    auto name = unescapeQuery(pair.substr(0, eq));
    // A name with a broken escape skips only its own pair; the search goes on.
    if (!name || *name != key) continue;
    // A bare key counts as present with an empty value, unlike an absent one.
    if (eq == std::string_view::npos) return std::string();
    auto value = unescapeQuery(pair.substr(eq + 1));
    // A broken value falls through to the next pair: for key "a", "a=%zz&a=1" gives "1".
    if (value) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41" passes.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string ServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && base::EqualFold(k, name)) return v;
  }
  return "";
}

// A key found in the body wins even when its value is empty; the query is consulted only when the
// body lookup yields nothing.
std::string ServerRequest::FormValue(std::string_view key) const {
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string type = Header("Content-Type");
    // Drops parameters such as "; charset=utf-8"; with no semicolon, npos keeps the whole text.
    type = type.substr(0, type.find(';'));
    if (base::EqualFold(base::TrimSpace(type), "application/x-www-form-urlencoded")) {
      if (auto v = lookupForm(body, key)) return *v;
    }
  }
  size_t q = target.find('?');
  if (q != std::string::npos) {
    if (auto v = lookupForm(std::string_view(target).substr(q + 1), key)) return *v;
  }
  return "";
}

ServerResponse textError(int status, std::string_view text) {
  ServerResponse r;
  r.status = status;
  r.contentType = "text/plain; charset=utf-8";
  r.body = std::string(text) + "\n";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return r;
}

// Walks all the headers instead of calling Header, which stops at the first match and would hide a
// repeated Host.
std::optional<ServerResponse> misdirected(const ServerRequest& req, std::string_view addr) {
  const std::string* host = nullptr;
  int hosts = 0;
  for (const auto& [k, v] : req.headers) {
    if (k.size() == 4 && base::EqualFold(k, "Host")) {
      host = &v;
      ++hosts;
    }
  }
  if (hosts != 1) return textError(400, "missing or repeated Host header");
  // Compared exactly: an IP literal has one spelling, and any other name
  // (localhost included) is one a page's DNS could answer.
  if (*host != addr) return textError(421, "misdirected request");
  return std::nullopt;
}

}  // namespace qb::tray
