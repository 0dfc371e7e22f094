// A minimal HTTP/1.1 client over plain sockets for talking to the loopback
// page server in tests: one request per connection, the whole answer read.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace qb::testing {

struct FetchResult {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFold(k, name)) return v;
    }
    return "";
  }
};

// "http://127.0.0.1:<port><path>" split into port and path.
inline std::pair<int, std::string> splitLoopbackURL(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0) return {0, ""};
  size_t slash = url.find('/', prefix.size());
  int port = std::atoi(url.substr(prefix.size(), slash - prefix.size()).c_str());
  return {port, slash == std::string::npos ? "/" : url.substr(slash)};
}

// Sends `request` as it is to 127.0.0.1:<port> and reads the answer until
// the server closes; nothing when the connection fails or the answer is not
// HTTP.
inline std::optional<FetchResult> FetchRaw(int port, const std::string& request) {
#ifdef _WIN32
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
  using sock_t = SOCKET;
  auto closeSock = [](sock_t s) { closesocket(s); };
  const sock_t bad = INVALID_SOCKET;
#else
  using sock_t = int;
  auto closeSock = [](sock_t s) { ::close(s); };
  const sock_t bad = -1;
#endif
  if (port == 0) return std::nullopt;
  sock_t s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s == bad) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(0x7f000001);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    closeSock(s);
    return std::nullopt;
  }
  for (size_t off = 0; off < request.size();) {
    auto n = ::send(s, request.data() + off, static_cast<int>(request.size() - off), 0);
    if (n <= 0) {
      closeSock(s);
      return std::nullopt;
    }
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[8192];
  for (;;) {
    auto n = ::recv(s, buf, sizeof(buf), 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  closeSock(s);

  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return std::nullopt;
  FetchResult r;
  r.status = std::atoi(raw.substr(9, 3).c_str());
  size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    size_t next = raw.find("\r\n", line);
    std::string h = raw.substr(line, next - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      r.headers.emplace_back(h.substr(0, colon), std::string(base::TrimSpace(h.substr(colon + 1))));
    }
    line = next + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// Sends one request with the Host the page's own address gives; nothing when
// the connection fails or the answer is not HTTP.
inline std::optional<FetchResult> Fetch(
    const std::string& method, const std::string& url,
    std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "") {
  auto [port, path] = splitLoopbackURL(url);
  if (port == 0) return std::nullopt;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return FetchRaw(port, req);
}

// The form encoding of one value.
inline std::string FormEscape(const std::string& v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace qb::testing
