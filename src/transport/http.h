// The HTTP transport seam: libcurl on Linux, WinHTTP on Windows.
//
// Only http and https are spoken, also across redirects: a URL named by the
// service must never make the agent read a local file or speak another
// protocol. Basic credentials, and an Authorization header given by the
// caller, go only to the scheme, host and port the request names.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qb::transport {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  // Sent as given, in this order. No other header is added beyond what the
  // platform's client needs (Host, Content-Length, Connection); no Accept and
  // no User-Agent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // HTTP Basic credentials (user, password) for the request's own host only.
  std::optional<std::pair<std::string, std::string>> basicAuth;
  // When set, how many bytes of the final response's body to read given its
  // status, in place of Do's `maxBody`: a body the caller ignores (a success
  // it needs no answer from, an error status instead of a document) is then
  // not downloaded at all.
  std::function<size_t(int status)> bodyLimit;
  // When set, the final response's body is handed here as it arrives instead
  // of being kept in HttpResponse::body (the same byte limits apply, and
  // `truncated` tells the same), so a large document is never held whole in
  // memory. An error it returns ends the exchange with that error.
  std::function<base::Error(std::string_view bytes)> bodySink;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // the code and the reason phrase as sent: "404 Not Found"
  std::string body;        // at most the requested number of bytes
  bool truncated = false;  // the body was longer than what was read
};

// The cause of an exchange that outran the client's overall time limit.
extern const base::Error ErrHttpTimeout;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends `req` and reads at most `maxBody` bytes of the body (0: the body is
  // not read at all, and `truncated` tells whether the headers announced a
  // non-empty body). The client's overall time limit covers connecting,
  // redirects and reading the body; running out of it fails with an error
  // that Is(ErrHttpTimeout). Cancelling `ctx` aborts the exchange at once; the
  // error then Is(ctx->Err()). Transport failures are errors; any HTTP status
  // is a response. Redirects are followed up to 10 times.
  virtual base::Result<HttpResponse> Do(const base::ContextPtr& ctx, const HttpRequest& req,
                                        size_t maxBody) = 0;

  // What Do returns, handed over once the exchange ends.
  using Done = std::function<void(base::Result<HttpResponse>)>;
  // Do, with its result handed to `done`, which runs exactly once. A client
  // that Multiplexes returns at once and runs `done` (and the body sink) on a
  // thread of its own, so neither may block: they would hold up every other
  // exchange. This default runs Do on the calling thread before returning.
  virtual void Start(const base::ContextPtr& ctx, HttpRequest req, size_t maxBody, Done done) {
    done(Do(ctx, req, maxBody));
  }
  // Whether Start returns before the exchange ends.
  virtual bool Multiplexes() const { return false; }
};

// The platform's client with the given overall time limit per request. Safe
// for concurrent requests. Honours the system's proxy settings and verifies
// TLS peers against the system's trust store. Start multiplexes exchanges,
// at most 16 at once, the rest waiting their turn (their time limit starts
// with their turn): on Linux over one thread of the client's, on Windows on
// WinHTTP's completions.
std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout);

// Whether the platform's HTTP stack can be trusted with the service's URLs:
// an error when it cannot keep a request, or a redirect, to http and https
// (a document URL could otherwise reach files or other protocols).
base::Error CheckHttpStack();

}  // namespace qb::transport
