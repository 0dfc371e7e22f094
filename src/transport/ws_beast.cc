// The WebSocket client over Boost.Beast. Every operation on a connection's
// socket runs on that connection's own I/O thread; callers post work there
// and wait for its result. Aborting posts a close of the TCP socket, which
// completes whatever is pending, so no socket call ever races another.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>
#include <thread>
#include <type_traits>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "transport/http_status.h"
#include "transport/url.h"
#include "transport/ws.h"
#include "transport/ws_close.h"

namespace qb::transport {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using base::Error;
using Headers = std::vector<std::pair<std::string, std::string>>;

// How long a closing handshake (and a write it has to wait for) may take
// before the connection is simply torn down.
constexpr auto kCloseTimeout = std::chrono::seconds(5);
// Dead-link detection on the session socket (see watchForDeadLink).
constexpr int kKeepaliveIdleSeconds = 10;
constexpr int kKeepaliveIntervalSeconds = 5;
constexpr int kKeepaliveProbes = 4;
constexpr std::chrono::milliseconds kUserTimeout{25000};

// One result handed from the I/O thread to the caller waiting for it.
template <class T>
class Handoff {
 public:
  void Set(T v) {
    {
      base::MutexLock lock(mu_);
      if (value_) return;
      value_.emplace(std::move(v));
    }
    // After the lock: the waiter wakes to a free mutex instead of blocking on
    // it once more. Both sides hold the handoff, so it outlives this call.
    cv_.NotifyAll();
  }
  T Wait() {
    base::MutexLock lock(mu_);
    cv_.Wait(lock, [&]() REQUIRES(mu_) { return value_.has_value(); });
    return std::move(*value_);
  }

 private:
  base::Mutex mu_;  // guards value_; a leaf
  base::CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
};

using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

template <class Stream>
class BeastConn final : public WsConn {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  BeastConn(size_t readLimit, std::unique_ptr<ssl::context> tls)
      : work_(net::make_work_guard(ioc_)),
        tls_(std::move(tls)),
        ws_(makeStream()),
        writeTimer_(ioc_),
        closeTimer_(ioc_),
        readLimit_(readLimit) {
    ws_.read_message_max(readLimit);
    ws_.auto_fragment(false);
    thread_ = std::thread([this] {
      base::NameThread("qb-ws-io");
      ioc_.run();
    });
  }

  ~BeastConn() override {
    // Tearing down completes every pending operation; run() then returns.
    net::post(ioc_, [this] { teardown(); });
    work_.reset();
    thread_.join();
  }

  BeastConn(const BeastConn&) = delete;
  BeastConn& operator=(const BeastConn&) = delete;

  Error Dial(const base::ContextPtr& ctx, const ParsedUrl& url, const Headers& headers) {
    auto endpoints = lookUp(ctx, url);
    if (!endpoints.ok()) return endpoints.error();
    auto done = std::make_shared<Handoff<Error>>();
    base::Registration cancel = ctx->OnDone([this] { Abort(); });
    net::co_spawn(ioc_, dialSteps(std::move(*endpoints), url, headers),
                  [done](std::exception_ptr ep, Error err) {
                    done->Set(ep ? Error::New("unexpected failure") : err);
                  });
    Error err = done->Wait();
    cancel.Reset();
    if (err && ctx->Done()) return ctx->Err();
    return err;
  }

  base::Result<std::string> Read(const base::ContextPtr& ctx) override {
    if (ctx->Done()) {
      Abort();
      return Error::Wrap("websocket read", ctx->Err());
    }
    auto done = std::make_shared<Handoff<base::Result<std::string>>>();
    base::Registration cancel = ctx->OnDone([this] { Abort(); });
    net::post(ioc_, [this, done] {
      if (torn_) {
        done->Set(Error::New("websocket read: connection closed"));
        return;
      }
      ws_.async_read(readBuf_, [this, done](beast::error_code ec, size_t) {
        if (!ec) {
          done->Set(beast::buffers_to_string(readBuf_.data()));
          readBuf_.clear();
          return;
        }
        done->Set(readError(ec));
        // A failed read leaves the stream unusable.
        teardown();
      });
    });
    auto result = done->Wait();
    cancel.Reset();
    if (!result.ok() && ctx->Done()) return Error::Wrap("websocket read", ctx->Err());
    return result;
  }

  Error Write(const base::ContextPtr& ctx, std::string_view text,
              std::chrono::milliseconds timeout) override {
    if (ctx->Done()) {
      Abort();
      return Error::Wrap("websocket write", ctx->Err());
    }
    auto done = std::make_shared<Handoff<Error>>();
    auto data = std::make_shared<std::string>(text);
    base::Registration cancel = ctx->OnDone([this] { Abort(); });
    net::post(ioc_, [this, done, data, timeout] {
      if (torn_ || closeStarted_) {
        done->Set(Error::New("websocket write: connection closed"));
        return;
      }
      writing_ = true;
      uint64_t gen = ++writeGen_;
      writeTimer_.expires_after(timeout);
      writeTimer_.async_wait([this, gen](beast::error_code ec) {
        if (ec || !writing_ || gen != writeGen_) return;
        writeTimedOut_ = true;
        teardown();
      });
      ws_.text(true);
      ws_.async_write(net::buffer(*data),
                      [this, done, data, timeout](beast::error_code ec, size_t) {
                        writing_ = false;
                        if (!torn_) parkWriteTimer();
                        if (!ec) {
                          done->Set(Error());
                        } else if (writeTimedOut_) {
                          done->Set(Error::New("websocket write: not written within " +
                                               base::FormatDuration(timeout)));
                        } else if (torn_) {
                          done->Set(Error::New("websocket write: connection closed"));
                        } else {
                          done->Set(Error::New("websocket write: " + ec.message()));
                          teardown();
                        }
                        if (pendingClose_ && !torn_) startClose();
                      });
    });
    Error err = done->Wait();
    cancel.Reset();
    if (err && ctx->Done()) return Error::Wrap("websocket write", ctx->Err());
    return err;
  }

  void Close(int code, const std::string& reason) override {
    if (!wsCodeCanTravel(code)) {
      Abort();
      return;
    }
    auto done = std::make_shared<Handoff<bool>>();
    net::post(ioc_, [this, done, code, reason] {
      if (torn_) {
        done->Set(true);
        return;
      }
      closeWaiters_.push_back(done);
      if (closeStarted_) return;
      closeStarted_ = true;
      // A close frame holds at most 123 bytes of reason.
      std::string_view text = std::string_view(reason).substr(0, 123);
      closeReason_ = websocket::close_reason(static_cast<websocket::close_code>(code), text);
      closeTimer_.expires_after(kCloseTimeout);
      closeTimer_.async_wait([this](beast::error_code ec) {
        if (!ec) teardown();
      });
      // Beast allows one write at a time; the close frame follows the
      // message being written.
      if (writing_) {
        pendingClose_ = true;
      } else {
        startClose();
      }
    });
    done->Wait();
  }

  void Abort() override {
    net::post(ioc_, [this] { teardown(); });
  }

 private:
  Stream makeStream() {
    if constexpr (kTls) {
      return Stream(ioc_, *tls_);
    } else {
      return Stream(ioc_);
    }
  }

  // A link that silently stops carrying packets (a dropped Wi-Fi, a NAT that
  // forgot the flow, a suspended peer) gives no FIN or RST: without these the
  // session would wait on it for the system's default of some 15 minutes.
  // Unacknowledged data (the pings) fails the socket after kUserTimeout; an
  // idle connection is probed by keepalive. Either way a new dial starts well
  // within a minute, and the protocol is unchanged.
  static void watchForDeadLink(tcp::socket& sock) {
    beast::error_code ignored;
    sock.set_option(net::socket_base::keep_alive(true), ignored);
#ifdef __linux__
    auto setInt = [&](int name, int value) {
      ::setsockopt(sock.native_handle(), IPPROTO_TCP, name, &value, sizeof(value));
    };
    setInt(TCP_KEEPIDLE, kKeepaliveIdleSeconds);
    setInt(TCP_KEEPINTVL, kKeepaliveIntervalSeconds);
    setInt(TCP_KEEPCNT, kKeepaliveProbes);
    setInt(TCP_USER_TIMEOUT, static_cast<int>(kUserTimeout.count()));
#endif
  }

  // The service's addresses, looked up on a thread that ends with the lookup
  // (asio's resolver would keep a thread of its own for the connection's
  // whole life). The wait ends with ctx; a lookup left behind finishes on its
  // own and nobody reads its answer.
  static base::Result<tcp::resolver::results_type> lookUp(const base::ContextPtr& ctx,
                                                          const ParsedUrl& url) {
    using Answer = base::Result<tcp::resolver::results_type>;
    if (ctx->Done()) return ctx->Err();
    auto answer = std::make_shared<Handoff<Answer>>();
    std::thread([answer, host = url.host, port = std::to_string(url.port)] {
      base::NameThread("qb-ws-lookup");
      net::io_context local;
      tcp::resolver resolver(local);
      beast::error_code ec;
      auto endpoints = resolver.resolve(host, port, ec);
      if (ec) {
        answer->Set(Error::New("resolve " + base::Quote(host) + ": " + ec.message()));
      } else {
        answer->Set(std::move(endpoints));
      }
    }).detach();
    base::Registration cancel =
        ctx->OnDone([answer] { answer->Set(Answer(Error::New("lookup abandoned"))); });
    Answer got = answer->Wait();
    if (ctx->Done()) return ctx->Err();
    return got;
  }

  // After a write, the timer that limits it waits for nothing: it is set to
  // the far future rather than cancelled, because a cancelled timer leaves
  // the reactor's timerfd armed for the old expiry, and the I/O thread would
  // wake for nothing some seconds after every message. Never after teardown,
  // whose cancellation is what lets the I/O thread's run() return.
  void parkWriteTimer() {
    writeTimer_.expires_at(net::steady_timer::time_point::max());
    writeTimer_.async_wait([](beast::error_code) {});
  }

  net::awaitable<Error> dialSteps(tcp::resolver::results_type endpoints, ParsedUrl url,
                                  Headers headers) {
    auto token = net::as_tuple(net::use_awaitable);
    auto& lowest = beast::get_lowest_layer(ws_);
    auto [cec, endpoint] = co_await lowest.async_connect(endpoints, token);
    if (cec) co_return Error::New("connect: " + cec.message());
    beast::error_code ignored;
    lowest.socket().set_option(tcp::no_delay(true), ignored);
    watchForDeadLink(lowest.socket());
    if constexpr (kTls) {
      beast::error_code aec;
      net::ip::make_address(url.host, aec);
      // Server name indication only takes host names.
      if (aec) SSL_set_tlsext_host_name(ws_.next_layer().native_handle(), url.host.c_str());
      ws_.next_layer().set_verify_callback(ssl::host_name_verification(url.host));
      auto [tec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, token);
      if (tec) co_return Error::New("tls handshake: " + tec.message());
    }
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& [name, value] : headers) req.insert(name, value);
    }));
    websocket::response_type res;
    auto [hec] = co_await ws_.async_handshake(res, url.HostHeader(), url.target, token);
    if (hec == websocket::error::upgrade_declined) co_return wsDeclinedError(res.result_int());
    if (hec) co_return Error::New("websocket handshake: " + hec.message());
    co_return Error();
  }

  // Runs on the I/O thread, before teardown.
  Error readError(beast::error_code ec) {
    // Many servers and proxies drop the TCP connection right after their close
    // frame, so our closing reply or the wait for their FIN fails: the status
    // that arrived still decides, however the connection ended afterwards.
    const auto& why = ws_.reason();
    if (ec == websocket::error::closed || why.code != websocket::close_code::none) {
      return wsCloseError(why.code, std::string(why.reason.data(), why.reason.size()));
    }
    if (ec == websocket::error::message_too_big) return wsReadLimitError(readLimit_);
    if (torn_) return Error::New("websocket read: connection closed");
    return Error::New("websocket read: " + ec.message());
  }

  void startClose() {
    pendingClose_ = false;
    ws_.async_close(closeReason_, [this](beast::error_code) { teardown(); });
  }

  // Ends everything at once. Idempotent; I/O thread only.
  void teardown() {
    if (!torn_) {
      torn_ = true;
      writeTimer_.cancel();
      closeTimer_.cancel();
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    }
    for (auto& waiter : closeWaiters_) waiter->Set(true);
    closeWaiters_.clear();
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::unique_ptr<ssl::context> tls_;
  Stream ws_;
  net::steady_timer writeTimer_;
  net::steady_timer closeTimer_;
  const size_t readLimit_;
  std::thread thread_;

  // I/O thread state.
  beast::flat_buffer readBuf_;
  bool torn_ = false;
  bool writing_ = false;
  bool writeTimedOut_ = false;
  uint64_t writeGen_ = 0;
  bool closeStarted_ = false;
  bool pendingClose_ = false;
  websocket::close_reason closeReason_;
  std::vector<std::shared_ptr<Handoff<bool>>> closeWaiters_;
};

template <class Conn>
base::Result<std::unique_ptr<WsConn>> dialWith(std::unique_ptr<Conn> conn,
                                               const base::ContextPtr& ctx, const ParsedUrl& url,
                                               const Headers& headers) {
  if (Error err = conn->Dial(ctx, url, headers)) return err;
  return std::unique_ptr<WsConn>(std::move(conn));
}

}  // namespace

base::Result<std::unique_ptr<WsConn>> DialWebSocket(const base::ContextPtr& ctx,
                                                    const std::string& url, const Headers& headers,
                                                    size_t readLimit) {
  std::string prefix = "websocket dial " + base::Quote(redactUrl(url));
  if (ctx->Done()) return Error::Wrap(prefix, ctx->Err());
  auto parsed = parseUrl(url);
  if (!parsed.ok()) return Error::Wrap(prefix, parsed.error());
  base::Result<std::unique_ptr<WsConn>> conn = Error::New("unsupported scheme");
  if (parsed->scheme == "ws") {
    conn = dialWith(std::make_unique<BeastConn<PlainStream>>(readLimit, nullptr), ctx, *parsed,
                    headers);
  } else if (parsed->scheme == "wss") {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(ssl::verify_peer);
    conn = dialWith(std::make_unique<BeastConn<TlsStream>>(readLimit, std::move(tls)), ctx, *parsed,
                    headers);
  } else {
    conn = Error::New("unsupported scheme " + base::Quote(parsed->scheme));
  }
  if (!conn.ok()) return Error::Wrap(prefix, conn.error());
  return conn;
}

}  // namespace qb::transport
