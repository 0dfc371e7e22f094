// The WebSocket client over WinHTTP. Reads assemble fragments themselves so
// that a message over the limit is caught after at most one buffer beyond it
// (the connection is then closed with 1009). Closing the WebSocket handle
// ends whatever is pending, which Abort, ended contexts and missed write
// limits all use.
#include <winsock2.h>

#include <mstcpip.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/strings.h"
#include "base/win_strings.h"
#include "transport/http_status.h"
#include "transport/url.h"
#include "transport/winhttp_async.h"
#include "transport/ws.h"
#include "transport/ws_close.h"

namespace qb::transport {
namespace {

using base::Error;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr DWORD kReceiveChunk = 64 * 1024;
// Close can spend this bound twice, on waiting for sendMu_ and then on sending the frame, so it
// may block for about 10 seconds.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// A control frame carries at most 125 bytes and the close code takes two, leaving 123 for the
// reason.
constexpr size_t kMaxCloseReason = 123;

// A link that stops carrying packets without FIN or RST is found by TCP
// keepalive: 10 s idle, then probes 2 s apart (Windows sends ten), so an idle
// session notices within about 30 s. WinHTTP takes it from Windows 10 2004;
// older systems and Wine refuse the option and keep the system's two hours,
// and a link with pings in flight ends at Windows' retransmission limit.
constexpr DWORD kOptionTcpKeepalive = 152;  // WINHTTP_OPTION_TCP_KEEPALIVE; not in mingw-w64
constexpr ULONG kKeepaliveIdleMs = 10000;
constexpr ULONG kKeepaliveIntervalMs = 2000;

void watchForDeadLink(HINTERNET session) {
  tcp_keepalive keepalive{1, kKeepaliveIdleMs, kKeepaliveIntervalMs};
  WinHttpSetOption(session, kOptionTcpKeepalive, &keepalive, sizeof(keepalive));
}

bool isMessageEnd(WINHTTP_WEB_SOCKET_BUFFER_TYPE t) {
  return t == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE ||
         t == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE;
}

// Sends and close frames take turns under sendMu_, while Abort does not take it and so can break
// off a call whose caller holds it.
class WinHttpWsConn final : public WsConn {
 public:
  WinHttpWsConn(UniqueHInternet session, UniqueHInternet connection,
                std::shared_ptr<AsyncHandle> ws, size_t readLimit)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        ws_(std::move(ws)),
        readLimit_(readLimit) {
    ws_->buffer.resize(kReceiveChunk);
  }

  ~WinHttpWsConn() override { Abort(); }

  base::Result<std::string> Read(const base::ContextPtr& ctx) override {
    if (ctx->Done()) {
      Abort();
      return Error::Wrap("websocket read", ctx->Err());
    }
    base::Registration cancel = ctx->OnDone([this] { Abort(); });
    auto result = readMessage();
    cancel.Reset();
    // Ending ctx closes the handle, so the receive fails with a mere handle error; callers test
    // for the context's error instead. A message already complete is still returned.
    if (!result.ok() && ctx->Done()) return Error::Wrap("websocket read", ctx->Err());
    return result;
  }

  Error Write(const base::ContextPtr& ctx, std::string_view text,
              std::chrono::milliseconds timeout) override {
    if (ctx->Done()) {
      Abort();
      return Error::Wrap("websocket write", ctx->Err());
    }
    // The clock starts before the lock is taken, so waiting for a close frame to finish counts
    // against the timeout too. The derived context also ends with ctx, so one registration covers
    // both causes.
    auto limited = base::Context::WithTimeout(ctx, timeout);
    base::Registration cancel = limited->OnDone([this] { Abort(); });
    std::unique_lock<std::timed_mutex> lock(sendMu_);
    // A send cut short by a close may still be reading the buffer.
    if (closeStarted_ || ws_->Closed()) return Error::New("websocket write: connection closed");
    // The buffer belongs to the handle: a send cut short may still read it.
    ws_->outgoing.assign(text);
    Completion c = ws_->Run(AsyncHandle::kSend, [this](HINTERNET h) -> DWORD {
      return WinHttpWebSocketSend(h, WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                  ws_->outgoing.data(), static_cast<DWORD>(ws_->outgoing.size()));
    });
    lock.unlock();
    cancel.Reset();
    // Success wins even if the context ended meanwhile. On failure ctx is checked before the time
    // limit, because the derived context is done in both cases and would otherwise report a
    // cancelled ctx as a timeout.
    if (!c.error) return Error();
    if (ctx->Done()) return Error::Wrap("websocket write", ctx->Err());
    if (limited->Done()) {
      return Error::New("websocket write: not written within " + base::FormatDuration(timeout));
    }
    // Another Abort or Close ended the send. Past this point the failure is the send's own, and
    // this call has to tear the connection down.
    if (aborted_) return Error::New("websocket write: connection closed");
    Abort();
    return winHttpError("websocket write", c.error);
  }

  void Close(int code, const std::string& reason) override {
    // The exchange lets one caller, here or in peerClosed, send the close frame; a later call, or
    // a code such as 1006, hangs up at once. Setting the flag before taking sendMu_ makes a Write
    // that gets the lock afterwards give up.
    if (!wsCodeCanTravel(code) || closeStarted_.exchange(true)) {
      Abort();
      return;
    }
    // The close frame follows a message being written, within a bound.
    std::unique_lock<std::timed_mutex> lock(sendMu_, std::defer_lock);
    if (lock.try_lock_for(kCloseTimeout)) {
      auto limit = base::Context::WithTimeout(base::Context::Background(), kCloseTimeout);
      base::Registration cancel = limit->OnDone([this] { Abort(); });
      sendCloseFrame(static_cast<USHORT>(code), reason);
    }
    Abort();
  }

  void Abort() override {
    // Set before the handle closes, so that calls failing because of it find the flag and report a
    // closed connection rather than a WinHTTP error.
    aborted_ = true;
    ws_->Close();
  }

 private:
  base::Result<std::string> readMessage() {
    std::string message;
    for (;;) {
      Completion c = ws_->Run(AsyncHandle::kReceive, [this](HINTERNET h) -> DWORD {
        return WinHttpWebSocketReceive(h, ws_->buffer.data(),
                                       static_cast<DWORD>(ws_->buffer.size()), &ws_->bytes,
                                       &ws_->bufferType);
      });
      if (c.error) {
        if (aborted_) return Error::New("websocket read: connection closed");
        Abort();
        return winHttpError("websocket read", c.error);
      }
      if (c.bufferType == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) return peerClosed();
      message.append(ws_->buffer.data(), c.bytes);
      // Checked before the end test, so an oversized last piece is refused too; exactly readLimit_
      // bytes pass. With a limit of 100000, a first full buffer of 65536 bytes is kept and a
      // second makes 131072 and fails.
      if (message.size() > readLimit_) {
        Close(1009, "");
        return wsReadLimitError(readLimit_);
      }
      if (isMessageEnd(c.bufferType)) return message;
    }
  }

  Error peerClosed() {
    USHORT status = 0;
    char reason[kMaxCloseReason + 1] = {};
    DWORD length = 0;
    DWORD err = ws_->Call([&](HINTERNET h) {
      return WinHttpWebSocketQueryCloseStatus(h, &status, reason, sizeof(reason), &length);
    });
    std::string text(reason, std::min<DWORD>(length, kMaxCloseReason));
    // Answer the peer's close frame, then hang up.
    if (!err && wsCodeCanTravel(status) && !closeStarted_.exchange(true)) {
      // Only tries the lock: if a writer or closer holds it, the reader hangs up without a reply
      // rather than wait.
      std::unique_lock<std::timed_mutex> lock(sendMu_, std::try_to_lock);
      if (lock.owns_lock()) {
        auto limit = base::Context::WithTimeout(base::Context::Background(), kCloseTimeout);
        base::Registration cancel = limit->OnDone([this] { Abort(); });
        sendCloseFrame(status, text);
      }
    }
    Abort();
    if (err) return winHttpError("websocket read", err);
    // This status, 1006, means the connection dropped without a close frame, so the error carries
    // no WsCloseDetail. A close frame without a code shows up as 1005, which is not answered but
    // does carry the detail.
    if (status == WINHTTP_WEB_SOCKET_ABORTED_CLOSE_STATUS) {
      return Error::New("websocket read: connection lost");
    }
    return wsCloseError(status, std::move(text));
  }

  // Caller holds sendMu_.
  void sendCloseFrame(USHORT code, std::string_view reason) {
    // An Abort may have come while the caller waited for sendMu_, and a send it cut short may
    // still be reading the outgoing buffer, which must then stay untouched.
    if (ws_->Closed()) return;
    ws_->outgoing.assign(reason.substr(0, kMaxCloseReason));
    // The completion is not checked because both callers abort right afterwards. An empty reason
    // goes as a null pointer with length 0.
    ws_->Run(AsyncHandle::kMain, [&](HINTERNET h) -> DWORD {
      return WinHttpWebSocketShutdown(h, code,
                                      ws_->outgoing.empty() ? nullptr : ws_->outgoing.data(),
                                      static_cast<DWORD>(ws_->outgoing.size()));
    });
  }

  UniqueHInternet session_;
  UniqueHInternet connection_;
  std::shared_ptr<AsyncHandle> ws_;
  const size_t readLimit_;
  // One send at a time: the writer's messages and the close frame. Timed (a
  // close waits for a send only so long), so a std::timed_mutex, which the
  // lock analysis does not check; a leaf.
  std::timed_mutex sendMu_;
  std::atomic<bool> closeStarted_{false};
  std::atomic<bool> aborted_{false};
};

// Sends the upgrade as a GET and trades the answered request for a WebSocket handle, which the
// returned connection owns together with session and connection.
base::Result<std::unique_ptr<WsConn>> dial(const base::ContextPtr& ctx, const ParsedUrl& u,
                                           const Headers& headers, size_t readLimit) {
  UniqueHInternet session = openAsyncSession();
  if (!session) return winHttpError("WinHttpOpen", GetLastError());
  watchForDeadLink(session.get());
  auto host = base::ToWide(u.host);
  auto target = base::ToWide(u.target);
  if (!host.ok() || !target.ok()) return Error::New("invalid URL");
  UniqueHInternet connection(WinHttpConnect(session.get(), host->c_str(), u.port, 0));
  if (!connection) return winHttpError("WinHttpConnect", GetLastError());
  HINTERNET r =
      WinHttpOpenRequest(connection.get(), L"GET", target->c_str(), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, u.scheme == "wss" ? WINHTTP_FLAG_SECURE : 0);
  if (!r) return winHttpError("WinHttpOpenRequest", GetLastError());
  auto request = AsyncHandle::Attach(r);
  // Closes the request on success as well, since the WebSocket handle lives on without it. The
  // registration below is declared later and so is destroyed first, and its callback holds its own
  // reference to the request.
  struct CloseOnExit {
    std::shared_ptr<AsyncHandle> h;
    ~CloseOnExit() { h->Close(); }
  } closeRequest{request};
  base::Registration cancel = ctx->OnDone([request] { request->Close(); });

  DWORD err = request->Call([&](HINTERNET h) -> DWORD {
    if (!WinHttpSetOption(h, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0)) {
      return GetLastError();
    }
    // With redirects off, a 302 comes back as the response itself and ends the dial with
    // HttpStatusDetail 302.
    DWORD features = WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    features = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));
    std::string lines;
    for (const auto& [name, value] : headers) lines += name + ": " + value + "\r\n";
    if (lines.empty()) return 0;
    auto wide = base::ToWide(lines);
    if (!wide.ok()) return ERROR_INVALID_PARAMETER;
    return WinHttpAddRequestHeaders(h, wide->c_str(), static_cast<DWORD>(-1L),
                                    WINHTTP_ADDREQ_FLAG_ADD)
               ? 0
               : GetLastError();
  });
  if (err) return winHttpError("prepare handshake", err);
  Completion c = request->Run(AsyncHandle::kMain, [&](HINTERNET h) -> DWORD {
    return WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                              reinterpret_cast<DWORD_PTR>(request.get()))
               ? 0
               : GetLastError();
  });
  if (c.error) return winHttpError("send handshake", c.error);
  c = request->Run(AsyncHandle::kMain, [](HINTERNET h) -> DWORD {
    return WinHttpReceiveResponse(h, nullptr) ? 0 : GetLastError();
  });
  if (c.error) return winHttpError("receive handshake", c.error);
  // Stays 0 if the query fails, which is not 101 either, so the dial then ends as declined.
  DWORD status = 0;
  request->Call([&](HINTERNET h) -> DWORD {
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    return 0;
  });
  if (status != 101) return wsDeclinedError(static_cast<int>(status));

  // Created before the upgrade because its address becomes the context value of the new handle;
  // Adopt gives it that handle once it exists.
  auto ws = AsyncHandle::Create(true);
  HINTERNET w = nullptr;
  err = request->Call([&](HINTERNET h) -> DWORD {
    w = WinHttpWebSocketCompleteUpgrade(h, reinterpret_cast<DWORD_PTR>(ws.get()));
    return w ? 0 : GetLastError();
  });
  if (err) return winHttpError("complete upgrade", err);
  ws->Adopt(w);
  // The registration above closes only the request, so an end of ctx during the upgrade has to be
  // caught here for the new handle.
  if (ctx->Done()) {
    ws->Close();
    return ctx->Err();
  }
  return std::unique_ptr<WsConn>(std::make_unique<WinHttpWsConn>(
      std::move(session), std::move(connection), std::move(ws), readLimit));
}

}  // namespace

base::Result<std::unique_ptr<WsConn>> DialWebSocket(const base::ContextPtr& ctx,
                                                    const std::string& url, const Headers& headers,
                                                    size_t readLimit) {
  std::string prefix = "websocket dial " + base::Quote(redactUrl(url));
  if (ctx->Done()) return Error::Wrap(prefix, ctx->Err());
  auto parsed = parseUrl(url);
  if (!parsed.ok()) return Error::Wrap(prefix, parsed.error());
  // The dial function treats a scheme other than wss as unencrypted, so unknown ones have to be
  // turned away here.
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    return Error::Wrap(prefix, Error::New("unsupported scheme " + base::Quote(parsed->scheme)));
  }
  auto conn = dial(ctx, *parsed, headers, readLimit);
  if (!conn.ok()) {
    // An ended ctx closes the request, and the failing step then reports a WinHTTP error; the
    // context's own error replaces it.
    if (ctx->Done()) return Error::Wrap(prefix, ctx->Err());
    return Error::Wrap(prefix, conn.error());
  }
  return conn;
}

}  // namespace qb::transport
