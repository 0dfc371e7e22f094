// A small HTTP/1.1 server on the IPv4 loopback interface with one route
// matched exactly; every other path gets 404 "404 page not found".
//
// It answers only requests addressed to it by its own address: the one Host
// header must read exactly "127.0.0.1:<port>". A web page can make a name of
// its own (evil.example) resolve to 127.0.0.1 and then read this server's
// answers as same-origin content; such a request carries that name as its
// Host and gets 421 "misdirected request" before any route sees it. A
// request with no Host header or with several gets 400 "missing or repeated
// Host header".
//
// Each request runs on a task of its own, so a slow handler never holds up
// another request. Close ends the listener and idle connections at once; a
// connection whose handler is running finishes writing that response first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qb::tray {

struct ServerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  base::ContextPtr ctx;  // ends when the server closes

  // The first header of that name, without regard to case; empty if none.
  std::string Header(std::string_view name) const;
  // A form value: the urlencoded body of a POST first, then the query.
  std::string FormValue(std::string_view key) const;
};

struct ServerResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // extra ones
};

// The standard plain-text error answer: the text and a line feed.
ServerResponse textError(int status, std::string_view text);

// The refusal of a request whose Host is not exactly `addr` (see the file
// comment), or nothing when it is addressed to `addr`.
std::optional<ServerResponse> misdirected(const ServerRequest& req, std::string_view addr);

using ServerHandler = std::function<ServerResponse(const ServerRequest&)>;
using PathSource = std::function<base::Result<std::string>(const std::string& addr)>;

class LocalServer {
 public:
  // Listens on 127.0.0.1 at a port the system picks, then asks `drawPath` for
  // the one path it serves (given the listener's address) and serves it with
  // `handler`; request contexts derive from ctx. An error from either step is
  // returned as it is, and nothing stays listening.
  static base::Result<std::unique_ptr<LocalServer>> Start(PathSource drawPath,
                                                          ServerHandler handler,
                                                          const base::ContextPtr& ctx);
  // Closes the server and waits for its tasks.
  virtual ~LocalServer() = default;
  // "127.0.0.1:<port>".
  virtual std::string Addr() const = 0;
  // See the file comment. Idempotent.
  virtual void Close() = 0;
};

// Decodes a query or urlencoded form component ("+" is a space); nothing for
// a broken "%" escape.
std::optional<std::string> unescapeQuery(std::string_view s);

}  // namespace qb::tray
