// The HTTP client over WinHTTP. WinHTTP would keep every added header (the
// device token among them) across a redirect to another host, so redirects
// are followed here, one request per hop, dropping credentials when the host
// changes. The client's time limit and the caller's context both end the
// exchange by closing the request handle. Every exchange runs on WinHTTP's
// completions: no thread waits on the network, Do's caller excepted.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <future>
#include <set>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/win_strings.h"
#include "transport/http.h"
#include "transport/http_admission.h"
#include "transport/http_status.h"
#include "transport/url.h"
#include "transport/winhttp_async.h"
#include "transport/ws_close.h"

namespace qb::transport {
namespace {

using base::Error;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr DWORD kReadChunk = 64 * 1024;

std::optional<std::string> queryString(AsyncHandle& h, DWORD level) {
  std::optional<std::string> out;
  h.Call([&](HINTERNET r) -> DWORD {
    DWORD size = 0;
    WinHttpQueryHeaders(r, level, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return 0;
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    if (WinHttpQueryHeaders(r, level, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                            WINHTTP_NO_HEADER_INDEX)) {
      out = base::FromWide(std::wstring_view(buf.data(), size / sizeof(wchar_t)));
    }
    return 0;
  });
  return out;
}

DWORD queryStatus(AsyncHandle& h) {
  DWORD status = 0;
  h.Call([&](HINTERNET r) -> DWORD {
    DWORD size = sizeof(status);
    WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    return 0;
  });
  return status;
}

class AsyncExchange;

// What the client and its exchanges share: the session, which lives until the
// last exchange ends, and the turns of started exchanges.
class ClientCore {
 public:
  ClientCore(std::chrono::milliseconds timeout)
      : timeout(timeout), session(openAsyncSession()), openError(session ? 0 : GetLastError()) {}

  // Runs `x` now if a turn is free, else queues it.
  void Enqueue(const std::shared_ptr<AsyncExchange>& x);
  // Runs `x` at once, outside the turns (Do: its caller's thread waits anyway).
  void RunNow(const std::shared_ptr<AsyncExchange>& x);
  // `x` ended; a turn it held passes to the next waiting exchange.
  void Finished(AsyncExchange* x, bool tookTurn);
  // Takes `x` out of the queue; false when it is not waiting there.
  bool Withdraw(AsyncExchange* x);
  // The client is gone: every exchange ends with an error.
  void Stop();

  const std::chrono::milliseconds timeout;
  const UniqueHInternet session;
  const DWORD openError;

 private:
  // Runs `x`, which took a turn or runs outside them, unless the client is
  // gone: then `x` ends with an error.
  void begin(const std::shared_ptr<AsyncExchange>& x, bool tookTurn);

  TurnQueue<std::shared_ptr<AsyncExchange>> turns_;
  base::Mutex mu_;  // guards stopped_ and running_; taken before an exchange's mu_
  bool stopped_ GUARDED_BY(mu_) = false;
  std::set<AsyncExchange*> running_ GUARDED_BY(mu_);
};

// One exchange driven by WinHTTP's completions: each step starts the next
// asynchronous operation and returns, so no thread waits on the network.
class AsyncExchange : public std::enable_shared_from_this<AsyncExchange> {
 public:
  AsyncExchange(std::shared_ptr<ClientCore> core, base::ContextPtr ctx, HttpRequest req,
                size_t maxBody, HttpClient::Done done)
      : core_(std::move(core)),
        ctx_(std::move(ctx)),
        req_(std::move(req)),
        maxBody_(maxBody),
        done_(std::move(done)),
        url_(req_.url),
        method_(req_.method),
        body_(req_.body),
        headers_(req_.headers) {}

  // Ends a waiting exchange once its context ends.
  void WatchWhileWaiting() {
    std::weak_ptr<AsyncExchange> weak = weak_from_this();
    waitCancel_ = ctx_->OnDone([weak] {
      if (auto x = weak.lock()) x->Cancel();
    });
  }

  // The exchange's turn: its time limit runs from here.
  void Run(bool tookTurn) {
    tookTurn_ = tookTurn;
    limited_ = base::Context::WithTimeout(ctx_, core_->timeout);
    std::weak_ptr<AsyncExchange> weak = weak_from_this();
    limitCancel_ = limited_->OnDone([weak] {
      if (auto x = weak.lock()) x->Cancel();
    });
    startHop();
  }

  // Ends the exchange from any thread: the operation in flight completes as
  // cancelled, and a waiting exchange leaves the queue.
  void Cancel() {
    std::shared_ptr<AsyncHandle> h;
    {
      base::MutexLock lock(mu_);
      cancelled_ = true;
      h = current_;
    }
    if (h) h->Close();
    if (core_->Withdraw(this)) {
      auto self = shared_from_this();
      runOnThreadPool([self] { self->finish(Error::New("cancelled")); });
    }
  }

  bool Cancelled() {
    base::MutexLock lock(mu_);
    return cancelled_;
  }

  // Ends an exchange that never ran (the client is gone).
  void Abandon(const Error& why) { finish(why); }

 private:
  using Step = void (AsyncExchange::*)(Completion);

  // Starts an operation on the current request; `next` takes its completion.
  void begin(const std::function<DWORD(HINTERNET)>& start, Step next) {
    auto self = shared_from_this();
    h_->Begin(AsyncHandle::kMain, start, [self, next](Completion c) { ((*self).*next)(c); });
  }

  bool track(const std::shared_ptr<AsyncHandle>& h) {
    base::MutexLock lock(mu_);
    if (cancelled_) return false;
    current_ = h;
    return true;
  }

  void closeHop() {
    if (h_) h_->Close();
    h_.reset();
    connection_.reset();
  }

  void startHop() {
    closeHop();
    // The scheme first: a file URL is refused for what it is, even where it
    // names no host.
    std::string scheme = urlScheme(url_);
    if (!scheme.empty() && scheme != "http" && scheme != "https") {
      return finish(Error::New("unsupported protocol scheme " + base::Quote(scheme)));
    }
    auto u = parseUrl(url_);
    if (!u.ok()) return finish(u.error());
    if (hop_ == 0) origin_ = *u;
    hopUrl_ = *u;
    bool sameHost = sameOrigin(origin_, *u);

    auto host = base::ToWide(u->host);
    auto verb = base::ToWide(method_);
    auto target = base::ToWide(u->target);
    if (!host.ok() || !verb.ok() || !target.ok()) return finish(Error::New("invalid request"));
    connection_.reset(WinHttpConnect(core_->session.get(), host->c_str(), u->port, 0));
    if (!connection_) return finish(winHttpError("WinHttpConnect", GetLastError()));
    HINTERNET r = WinHttpOpenRequest(connection_.get(), verb->c_str(), target->c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                     u->scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
    if (!r) return finish(winHttpError("WinHttpOpenRequest", GetLastError()));
    h_ = AsyncHandle::Attach(r);
    if (!track(h_)) return finish(Error::New("cancelled"));

    DWORD err = h_->Call([&](HINTERNET rh) -> DWORD {
      DWORD redirects = WINHTTP_DISABLE_REDIRECTS;
      if (!WinHttpSetOption(rh, WINHTTP_OPTION_DISABLE_FEATURE, &redirects, sizeof(redirects))) {
        return GetLastError();
      }
      // Cookies would be headers the caller did not give.
      DWORD cookies = WINHTTP_DISABLE_COOKIES;
      WinHttpSetOption(rh, WINHTTP_OPTION_DISABLE_FEATURE, &cookies, sizeof(cookies));
      std::string lines;
      for (const auto& [name, value] : headers_) {
        if (!sameHost &&
            (base::AsciiEqualFold(name, "Authorization") || base::AsciiEqualFold(name, "Cookie"))) {
          continue;
        }
        lines += name + ": " + value + "\r\n";
      }
      // Credentials written in the URL count as given ones, as libcurl
      // takes them; given ones win.
      auto creds = req_.basicAuth ? req_.basicAuth : urlCredentials(origin_);
      if (creds && sameHost) {
        lines += "Authorization: " + basicAuthorization(creds->first, creds->second) + "\r\n";
      }
      if (lines.empty()) return 0;
      auto wide = base::ToWide(lines);
      if (!wide.ok()) return ERROR_INVALID_PARAMETER;
      if (!WinHttpAddRequestHeaders(rh, wide->c_str(), static_cast<DWORD>(-1L),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
        return GetLastError();
      }
      return 0;
    });
    if (err) return finish(winHttpError("prepare request", err));

    h_->outgoing = body_.value_or("");
    AsyncHandle* h = h_.get();
    bool hasBody = body_.has_value();
    begin(
        [h, hasBody](HINTERNET rh) -> DWORD {
          auto len = static_cast<DWORD>(h->outgoing.size());
          void* data = hasBody ? h->outgoing.data() : WINHTTP_NO_REQUEST_DATA;
          return WinHttpSendRequest(rh, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, len, len,
                                    reinterpret_cast<DWORD_PTR>(h))
                     ? 0
                     : GetLastError();
        },
        &AsyncExchange::sent);
  }

  void sent(Completion c) {
    if (c.error) return finish(winHttpError("send request", c.error));
    begin(
        [](HINTERNET rh) -> DWORD {
          return WinHttpReceiveResponse(rh, nullptr) ? 0 : GetLastError();
        },
        &AsyncExchange::received);
  }

  void received(Completion c) {
    if (c.error) return finish(winHttpError("receive response", c.error));
    int status = static_cast<int>(queryStatus(*h_));
    std::optional<std::string> location = queryString(*h_, WINHTTP_QUERY_LOCATION);
    if (isRedirectStatus(status) && location) {
      if (hop_ >= kMaxRedirects) {
        return finish(Error::New("stopped after " + std::to_string(kMaxRedirects) + " redirects"));
      }
      ++hop_;
      url_ = resolveReference(hopUrl_, *location);
      bool toGet = status == 303 || ((status == 301 || status == 302) && method_ == "POST");
      if (toGet) {
        if (method_ != "HEAD") method_ = "GET";
        body_.reset();
        std::erase_if(headers_, [](const auto& kv) {
          return base::AsciiEqualFold(kv.first, "Content-Type") ||
                 base::AsciiEqualFold(kv.first, "Content-Length");
        });
      }
      return startHop();
    }

    resp_.status = status;
    resp_.statusText = statusText(status, queryString(*h_, WINHTTP_QUERY_STATUS_TEXT).value_or(""));
    if (req_.bodyLimit) maxBody_ = req_.bodyLimit(status);
    if (maxBody_ == 0) {
      std::optional<std::string> length = queryString(*h_, WINHTTP_QUERY_CONTENT_LENGTH);
      resp_.truncated =
          bodyMayFollow(method_, status, length ? contentLengthOf(*length) : std::nullopt);
      return finish(std::move(resp_));
    }
    h_->buffer.resize(kReadChunk);
    askAvailable();
  }

  void askAvailable() {
    begin(
        [](HINTERNET rh) -> DWORD {
          return WinHttpQueryDataAvailable(rh, nullptr) ? 0 : GetLastError();
        },
        &AsyncExchange::available);
  }

  void available(Completion c) {
    if (c.error) return finish(winHttpError("read body", c.error));
    if (c.bytes == 0) return finish(std::move(resp_));
    if (received_ == maxBody_) {
      resp_.truncated = true;
      return finish(std::move(resp_));
    }
    auto want =
        static_cast<DWORD>(std::min<size_t>({c.bytes, maxBody_ - received_, h_->buffer.size()}));
    AsyncHandle* h = h_.get();
    begin(
        [h, want](HINTERNET rh) -> DWORD {
          return WinHttpReadData(rh, h->buffer.data(), want, nullptr) ? 0 : GetLastError();
        },
        &AsyncExchange::read);
  }

  void read(Completion c) {
    if (c.error) return finish(winHttpError("read body", c.error));
    if (c.bytes == 0) return finish(std::move(resp_));
    std::string_view bytes(h_->buffer.data(), c.bytes);
    if (req_.bodySink) {
      if (Error err = req_.bodySink(bytes)) return finish(err);
    } else {
      resp_.body.append(bytes);
    }
    received_ += c.bytes;
    askAvailable();
  }

  // Hands the outcome over, once, and gives the turn back.
  void finish(base::Result<HttpResponse> result) {
    if (finished_.exchange(true)) return;
    closeHop();
    {
      base::MutexLock lock(mu_);
      cancelled_ = true;
      current_.reset();
    }
    waitCancel_.Reset();
    limitCancel_.Reset();
    if (!result.ok()) {
      if (ctx_->Done()) {
        result = requestError(req_.method, req_.url, ctx_->Err());
      } else if (limited_ && limited_->Done()) {
        result = requestTimeoutError(req_.method, req_.url, core_->timeout);
      } else {
        result = requestError(req_.method, req_.url, result.error());
      }
    }
    auto done = std::move(done_);
    auto core = core_;
    bool ran = limited_ != nullptr;
    core->Finished(this, ran && tookTurn_);
    done(std::move(result));
  }

  const std::shared_ptr<ClientCore> core_;
  const base::ContextPtr ctx_;
  const HttpRequest req_;
  size_t maxBody_;
  HttpClient::Done done_;
  base::ContextPtr limited_;
  base::Registration waitCancel_, limitCancel_;
  bool tookTurn_ = false;
  std::atomic<bool> finished_{false};

  // The hops: where the request goes now, and as what.
  int hop_ = 0;
  ParsedUrl origin_;  // the first hop's, where credentials belong
  ParsedUrl hopUrl_;
  std::string url_;
  std::string method_;
  std::optional<std::string> body_;
  Headers headers_;
  UniqueHInternet connection_;
  std::shared_ptr<AsyncHandle> h_;

  HttpResponse resp_;
  size_t received_ = 0;  // kept, or handed to the caller's sink

  // The request handle in flight, for the canceller.
  base::Mutex mu_;  // guards cancelled_ and current_; taken after ClientCore's mu_
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::shared_ptr<AsyncHandle> current_ GUARDED_BY(mu_);
};

void ClientCore::Enqueue(const std::shared_ptr<AsyncExchange>& x) {
  // Before it is queued: a context that is already done cancels at once, and
  // cancelling looks for the exchange in the queue.
  x->WatchWhileWaiting();
  std::shared_ptr<AsyncExchange> queued = x;
  if (!turns_.Push(queued)) {
    runOnThreadPool([x] { x->Abandon(Error::New("the client is closed")); });
    return;
  }
  while (auto next = turns_.Next()) begin(*next, true);
  // Cancelled before it was queued: it leaves the queue now (a cancelled one
  // that got its turn has ended already, and this finds it nowhere).
  if (x->Cancelled()) x->Cancel();
}

void ClientCore::RunNow(const std::shared_ptr<AsyncExchange>& x) {
  begin(x, false);
}

void ClientCore::begin(const std::shared_ptr<AsyncExchange>& x, bool tookTurn) {
  bool stopped = false;
  {
    base::MutexLock lock(mu_);
    stopped = stopped_;
    if (!stopped) running_.insert(x.get());
  }
  if (stopped) return x->Abandon(Error::New("the client is closed"));
  x->Run(tookTurn);
}

void ClientCore::Finished(AsyncExchange* x, bool tookTurn) {
  {
    base::MutexLock lock(mu_);
    running_.erase(x);
  }
  if (!tookTurn) return;
  turns_.Release();
  // On a thread of the pool: this one is about to hand over its own result.
  while (auto next = turns_.Next()) {
    runOnThreadPool([this, next = std::move(*next)] { begin(next, true); });
  }
}

bool ClientCore::Withdraw(AsyncExchange* x) {
  return !turns_.Withdraw([x](const auto& w) { return w.get() == x; }).empty();
}

void ClientCore::Stop() {
  std::vector<std::shared_ptr<AsyncExchange>> running;
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    for (AsyncExchange* x : running_) {
      if (auto alive = x->weak_from_this().lock()) running.push_back(std::move(alive));
    }
  }
  for (auto& x : turns_.Close()) {
    runOnThreadPool([x] { x->Abandon(Error::New("the client is closed")); });
  }
  for (auto& x : running) x->Cancel();
}

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(std::chrono::milliseconds timeout)
      : core_(std::make_shared<ClientCore>(timeout)) {}
  ~WinHttpClient() override { core_->Stop(); }

  base::Result<HttpResponse> Do(const base::ContextPtr& ctx, const HttpRequest& req,
                                size_t maxBody) override {
    if (auto early = refused(ctx, req)) return *early;
    std::promise<base::Result<HttpResponse>> result;
    auto future = result.get_future();
    core_->RunNow(std::make_shared<AsyncExchange>(
        core_, ctx, req, maxBody,
        [&result](base::Result<HttpResponse> r) { result.set_value(std::move(r)); }));
    return future.get();
  }

  void Start(const base::ContextPtr& ctx, HttpRequest req, size_t maxBody, Done done) override {
    if (auto early = refused(ctx, req)) {
      runOnThreadPool([done = std::move(done), e = *early] { done(e); });
      return;
    }
    core_->Enqueue(
        std::make_shared<AsyncExchange>(core_, ctx, std::move(req), maxBody, std::move(done)));
  }

  bool Multiplexes() const override { return true; }

 private:
  // The error of an exchange that cannot begin.
  std::optional<Error> refused(const base::ContextPtr& ctx, const HttpRequest& req) const {
    if (ctx->Done()) return requestError(req.method, req.url, ctx->Err());
    if (!core_->session) {
      return requestError(req.method, req.url, winHttpError("WinHttpOpen", core_->openError));
    }
    return std::nullopt;
  }

  std::shared_ptr<ClientCore> core_;
};

}  // namespace

// WinHTTP speaks http and https only, redirects included.
Error CheckHttpStack() {
  return Error();
}

std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_shared<WinHttpClient>(timeout);
}

}  // namespace qb::transport
