// The WebSocket transport seam: Boost.Beast on Linux, WinHTTP on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qb::transport {

// Carried by a read error when the connection ended with a close status: the
// peer's close frame, or 1009 when an incoming message exceeded the read limit
// (the connection is then closed with 1009).
struct WsCloseDetail : base::ErrorDetail {
  WsCloseDetail(int c, std::string r) : code(c), reason(std::move(r)) {}
  int code;
  std::string reason;
};

// Carried by a dial error when the server declined the upgrade with an HTTP
// status (401, 403, 500, ...).
struct HttpStatusDetail : base::ErrorDetail {
  explicit HttpStatusDetail(int s) : status(s) {}
  int status;
};

// One connection: one reader task and one writer task may use it at once;
// Close and Abort may come from any task.
class WsConn {
 public:
  virtual ~WsConn() = default;
  // One whole incoming message (text or binary). Fails on close, network
  // error, a message over the read limit, or the end of `ctx` (the error
  // then Is(ctx->Err())). Any failure leaves the connection unusable: ending
  // `ctx` tears it down.
  virtual base::Result<std::string> Read(const base::ContextPtr& ctx) = 0;
  // Writes one text message; fails when it has not been written within
  // `timeout` or when `ctx` ends, and then tears the connection down.
  virtual base::Error Write(const base::ContextPtr& ctx, std::string_view text,
                            std::chrono::milliseconds timeout) = 0;
  // Sends a close frame with `code` and `reason` (after a message being
  // written, within a few seconds) and ends the connection; a code that cannot
  // travel in a close frame (1006) just tears it down. Pending reads and
  // writes fail. Idempotent.
  virtual void Close(int code, const std::string& reason) = 0;
  // Tears the connection down at once without a closing handshake. Idempotent.
  virtual void Abort() = 0;
};

// Dials `url` (ws:// or wss://) with extra handshake headers; no subprotocol
// and no compression. Messages larger than `readLimit` bytes fail the read.
// A handshake declined with an HTTP status fails with HttpStatusDetail.
base::Result<std::unique_ptr<WsConn>> DialWebSocket(
    const base::ContextPtr& ctx, const std::string& url,
    const std::vector<std::pair<std::string, std::string>>& headers, size_t readLimit);

}  // namespace qb::transport
