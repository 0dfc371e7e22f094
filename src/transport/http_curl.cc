// The HTTP client over libcurl's multi interface. Do runs an exchange on the
// caller's thread in a multi handle of its own; Start hands it to one multi
// handle that a thread of the client's drives for every started exchange, so
// a thousand downloads waiting on the network cost one thread. Either way,
// cancelling a context only has to wake the handle's poll
// (curl_multi_wakeup), whatever the transfer is waiting for.
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread_name.h"
#include "transport/http.h"
#include "transport/http_admission.h"
#include "transport/http_status.h"
#include "transport/url.h"
#include "transport/ws_close.h"

namespace qb::transport {
namespace {

using base::Error;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using ScopedEasy = std::unique_ptr<CURL, EasyDeleter>;
using ScopedMulti = std::unique_ptr<CURLM, MultiDeleter>;
using ScopedSlist = std::unique_ptr<curl_slist, SlistDeleter>;

bool hasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (base::AsciiEqualFold(k, name)) return true;
  }
  return false;
}

// What the header and body callbacks learn about the response being received.
struct Transfer {
  size_t maxBody = 0;
  std::function<size_t(int)> bodyLimit;         // decides maxBody once the final status is known
  std::function<Error(std::string_view)> sink;  // takes the body in place of resp.body
  Error sinkErr;                                // what the sink refused the body with
  size_t received = 0;                          // body bytes kept or handed to the sink
  std::string method;
  HttpResponse resp;
  std::string reason;
  bool sawLocation = false;
  std::optional<int64_t> contentLength;
  // The callbacks ended the transfer on purpose (bound reached): not an error.
  bool stopped = false;
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after a redirect or an interim 1xx) starts over.
    t->sawLocation = false;
    t->contentLength.reset();
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    int64_t code = 0;
    base::ParseInt64(rest.substr(0, 3), &code);
    t->resp.status = static_cast<int>(code);
    t->reason = rest.size() > 4 ? std::string(rest.substr(4)) : "";
    return len;
  }
  if (line.empty()) {
    bool interim = t->resp.status < 200;
    bool followed = isRedirectStatus(t->resp.status) && t->sawLocation;
    if (!interim && !followed && t->bodyLimit) t->maxBody = t->bodyLimit(t->resp.status);
    if (!interim && !followed && t->maxBody == 0) {
      // The final response's headers are in; its body is not wanted.
      t->resp.truncated = bodyMayFollow(t->method, t->resp.status, t->contentLength);
      t->stopped = true;
      return 0;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = base::TrimSpace(line.substr(colon + 1));
  if (base::AsciiEqualFold(name, "Location")) {
    t->sawLocation = true;
  } else if (base::AsciiEqualFold(name, "Content-Length")) {
    if (auto n = contentLengthOf(value)) t->contentLength = n;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  size_t room = t->maxBody - t->received;
  size_t take = std::min(len, room);
  if (take > 0) {
    if (t->sink) {
      if (Error err = t->sink(std::string_view(data, take))) {
        t->sinkErr = err;
        return 0;
      }
    } else {
      t->resp.body.append(data, take);
    }
    t->received += take;
  }
  if (len <= room) return len;
  // More is coming than wanted: keep what fits and end the transfer here
  // rather than download the rest.
  t->resp.truncated = true;
  t->stopped = true;
  return 0;
}

void globalInit() {
  // Before any thread uses curl; once per process.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// One exchange: the request, its easy handle and everything the handle's
// options point into, which must stay put while curl runs it.
struct Exchange {
  base::ContextPtr ctx;
  HttpRequest req;
  size_t maxBody = 0;
  HttpClient::Done done;  // Start's only
  Transfer t;
  ScopedEasy easy;
  ScopedSlist headers;
  char errbuf[CURL_ERROR_SIZE] = {0};
  base::Registration cancel;
};

// Sets up `x`'s easy handle for its request.
Error prepare(Exchange& x, std::chrono::milliseconds timeout) {
  const HttpRequest& req = x.req;
  x.easy.reset(curl_easy_init());
  if (!x.easy) return Error::New("curl_easy_init failed");
  CURL* e = x.easy.get();

  Transfer& t = x.t;
  t.maxBody = x.maxBody;
  t.bodyLimit = req.bodyLimit;
  t.sink = req.bodySink;
  t.method = req.method;

  // curl's own additions that the service must not see.
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next) list = next;
    return next != nullptr;
  };
  bool headersOk = true;
  if (!hasHeader(req, "Accept")) headersOk &= append("Accept:");
  headersOk &= append("Expect:");
  if (req.body && !hasHeader(req, "Content-Type")) headersOk &= append("Content-Type:");
  for (const auto& [name, value] : req.headers) {
    // "Name;" is curl's way of sending a header with an empty value.
    headersOk &= append(value.empty() ? name + ";" : name + ": " + value);
  }
  x.headers.reset(list);
  if (!headersOk) return Error::New("out of memory");

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // A document URL comes from the service's tenants: nothing but http and
  // https, also after a redirect, or no request at all.
  for (CURLoption option : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
    if (CURLcode rc = curl_easy_setopt(e, option, "http,https"); rc != CURLE_OK) {
      return Error::New(std::string("libcurl cannot restrict protocols to http and https: ") +
                        curl_easy_strerror(rc));
    }
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
  curl_easy_setopt(e, CURLOPT_PRIVATE, &x);
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.basicAuth) {
    // libcurl sends these only to the host the URL names, never after a
    // redirect elsewhere (CURLOPT_UNRESTRICTED_AUTH stays off).
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basicAuth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basicAuth->second.c_str());
  }
  return Error();
}

// What the exchange came to, once curl reported `result` for it.
base::Result<HttpResponse> conclude(Exchange& x, CURLcode result,
                                    std::chrono::milliseconds timeout) {
  const HttpRequest& req = x.req;
  Transfer& t = x.t;
  if (t.sinkErr) return requestError(req.method, req.url, t.sinkErr);
  if (result == CURLE_WRITE_ERROR && t.stopped) result = CURLE_OK;
  if (result == CURLE_OPERATION_TIMEDOUT) return requestTimeoutError(req.method, req.url, timeout);
  if (result != CURLE_OK) {
    std::string text = x.errbuf[0] != '\0' ? x.errbuf : curl_easy_strerror(result);
    return requestError(req.method, req.url, Error::New(text));
  }
  if (t.resp.status == 0) {
    long code = 0;
    curl_easy_getinfo(x.easy.get(), CURLINFO_RESPONSE_CODE, &code);
    t.resp.status = static_cast<int>(code);
  }
  t.resp.statusText = statusText(t.resp.status, t.reason);
  return std::move(t.resp);
}

// The longest a poll waits when nothing else bounds it. libcurl shortens the
// wait to its own next timer (a transfer's time limit, a retry), and a new
// exchange, a cancellation or Stop wakes it (curl_multi_wakeup), so no wait
// needs a period of its own: a quiet engine stays asleep.
constexpr int kLongPollMillis = 24 * 60 * 60 * 1000;

// The thread and multi handle behind Start. Exchanges wait for their turn
// (TurnQueue); the time limit, curl's own, starts when the handle joins the
// multi handle at the turn. The thread starts with the first exchange and
// ends once none has come for kIdleExit; the next one starts it again.
class MultiEngine : public std::enable_shared_from_this<MultiEngine> {
 public:
  static constexpr std::chrono::seconds kIdleExit{30};

  explicit MultiEngine(std::chrono::milliseconds timeout)
      : timeout_(timeout), multi_(curl_multi_init()) {}

  void Add(std::unique_ptr<Exchange> x) {
    {
      base::MutexLock lock(mu_);
      if (!stopped_ && multi_) {
        CURLM* m = multi_.get();
        // Wakes the loop, which finds the exchange's context over.
        x->cancel = x->ctx->OnDone([m] { curl_multi_wakeup(m); });
        turns_.Push(x);
        if (!running_) {
          running_ = true;
          // The thread holds the engine, so the client may go first.
          thread_ = std::thread([self = shared_from_this()] {
            base::NameThread("qb-http");
            self->loop();
          });
        }
        curl_multi_wakeup(m);
        return;
      }
    }
    Error why = multi_ ? Error::New("the client is closed") : Error::New("curl_multi_init failed");
    x->done(requestError(x->req.method, x->req.url, why));
  }

  // Ends every exchange (with an error) and the thread. Called by the
  // client's destructor, which may run on the engine's own thread (a
  // completion that dropped the client's last owner); the thread is then
  // left to end by itself.
  void Stop() {
    std::thread t;
    {
      base::MutexLock lock(mu_);
      stopped_ = true;
      if (multi_) curl_multi_wakeup(multi_.get());
      t = std::move(thread_);
    }
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }

 private:
  using Completion = std::pair<std::unique_ptr<Exchange>, base::Result<HttpResponse>>;

  void loop() {
    CURLM* m = multi_.get();
    std::map<CURL*, std::unique_ptr<Exchange>> active;
    auto idleSince = std::chrono::steady_clock::now();
    for (;;) {
      std::vector<Completion> finished;
      bool stop = false;
      {
        base::MutexLock lock(mu_);
        stop = stopped_;
        if (!stop && turns_.Waiting() == 0 && active.empty() &&
            std::chrono::steady_clock::now() - idleSince >= kIdleExit) {
          // Idle for a while: the thread goes, and the next Add starts another.
          // The connections libcurl keeps for reuse stay in the multi handle.
          running_ = false;
          thread_.detach();
          return;
        }
        // Cancelled while waiting for a turn: never started.
        auto left = turns_.Withdraw([stop](const auto& x) { return stop || x->ctx->Done(); });
        for (auto& x : left) finished.push_back(cancelled(std::move(x)));
        while (std::optional<std::unique_ptr<Exchange>> next = turns_.Next()) {
          std::unique_ptr<Exchange> x = std::move(*next);
          Error err = prepare(*x, timeout_);
          if (!err && curl_multi_add_handle(m, x->easy.get()) != CURLM_OK) {
            err = Error::New("curl_multi_add_handle failed");
          }
          if (err) {
            turns_.Release();
            auto failed = requestError(x->req.method, x->req.url, err);
            finished.emplace_back(std::move(x), std::move(failed));
            continue;
          }
          CURL* e = x->easy.get();
          active.emplace(e, std::move(x));
        }
      }
      for (auto it = active.begin(); it != active.end();) {
        if (stop || it->second->ctx->Done()) {
          curl_multi_remove_handle(m, it->first);
          finished.push_back(cancelled(std::move(it->second)));
          it = active.erase(it);
          turns_.Release();
        } else {
          ++it;
        }
      }
      if (!active.empty()) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(m, &running);
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
          if (msg->msg != CURLMSG_DONE) continue;
          auto it = active.find(msg->easy_handle);
          if (it == active.end()) continue;
          CURLcode result = msg->data.result;
          curl_multi_remove_handle(m, it->first);
          auto outcome = conclude(*it->second, result, timeout_);
          finished.emplace_back(std::move(it->second), std::move(outcome));
          active.erase(it);
          turns_.Release();
        }
        if (mc != CURLM_OK) {
          // The multi handle itself failed: nothing in it can go on.
          for (auto& [e, x] : active) {
            curl_multi_remove_handle(m, e);
            auto failed =
                requestError(x->req.method, x->req.url, Error::New(curl_multi_strerror(mc)));
            finished.emplace_back(std::move(x), std::move(failed));
            turns_.Release();
          }
          active.clear();
        }
      }
      for (auto& [x, outcome] : finished) complete(std::move(x), std::move(outcome));
      if (stop) return;
      // Turns freed just now go to waiting exchanges at once.
      if (turns_.Ready()) continue;
      // Woken by a new exchange, a cancellation, Stop, the network or one of
      // libcurl's timers; when idle, at the end of the idle period at most.
      int wait = kLongPollMillis;
      if (active.empty()) {
        idleSince = std::chrono::steady_clock::now();
        wait = static_cast<int>(std::chrono::milliseconds(kIdleExit).count());
      }
      curl_multi_poll(m, nullptr, 0, wait, nullptr);
    }
  }

  static Completion cancelled(std::unique_ptr<Exchange> x) {
    Error why = x->ctx->Done() ? x->ctx->Err() : Error::New("the client is closed");
    auto failed = requestError(x->req.method, x->req.url, why);
    return {std::move(x), std::move(failed)};
  }

  static void complete(std::unique_ptr<Exchange> x, base::Result<HttpResponse> outcome) {
    x->cancel.Reset();
    HttpClient::Done done = std::move(x->done);
    // The handle and what it points into go before the caller hears.
    x.reset();
    done(std::move(outcome));
  }

  const std::chrono::milliseconds timeout_;
  const ScopedMulti multi_;
  TurnQueue<std::unique_ptr<Exchange>> turns_;
  // Guards thread_, running_ and stopped_, and makes Add's Push and the
  // loop's idle check one step each. Taken before the turn queue's lock
  // and an exchange context's (Add registers with it).
  base::Mutex mu_;
  std::thread thread_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
};

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout)
      : timeout_(timeout), engine_((globalInit(), std::make_shared<MultiEngine>(timeout))) {}
  ~CurlClient() override { engine_->Stop(); }

  base::Result<HttpResponse> Do(const base::ContextPtr& ctx, const HttpRequest& req,
                                size_t maxBody) override {
    if (ctx->Done()) return requestError(req.method, req.url, ctx->Err());
    Exchange x;
    x.ctx = ctx;
    x.req = req;
    x.maxBody = maxBody;
    if (Error err = prepare(x, timeout_)) return requestError(req.method, req.url, err);
    CURL* e = x.easy.get();

    ScopedMulti multi(curl_multi_init());
    if (!multi) return requestError(req.method, req.url, Error::New("curl_multi_init failed"));
    CURLM* m = multi.get();
    if (curl_multi_add_handle(m, e) != CURLM_OK) {
      return requestError(req.method, req.url, Error::New("curl_multi_add_handle failed"));
    }
    struct Detach {
      CURLM* m;
      CURL* e;
      ~Detach() { curl_multi_remove_handle(m, e); }
    } detach{m, e};
    base::Registration cancel = ctx->OnDone([m] { curl_multi_wakeup(m); });

    for (;;) {
      if (ctx->Done()) return requestError(req.method, req.url, ctx->Err());
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        return requestError(req.method, req.url, Error::New(curl_multi_strerror(mc)));
      }
      if (running == 0) break;
      mc = curl_multi_poll(m, nullptr, 0, kLongPollMillis, nullptr);
      if (mc != CURLM_OK) {
        return requestError(req.method, req.url, Error::New(curl_multi_strerror(mc)));
      }
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    return conclude(x, result, timeout_);
  }

  void Start(const base::ContextPtr& ctx, HttpRequest req, size_t maxBody, Done done) override {
    if (ctx->Done()) {
      done(requestError(req.method, req.url, ctx->Err()));
      return;
    }
    auto x = std::make_unique<Exchange>();
    x->ctx = ctx;
    x->req = std::move(req);
    x->done = std::move(done);
    x->maxBody = maxBody;
    engine_->Add(std::move(x));
  }

  bool Multiplexes() const override { return true; }

 private:
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<MultiEngine> engine_;
};

}  // namespace

Error CheckHttpStack() {
  globalInit();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // CURLOPT_PROTOCOLS_STR arrived in 7.85.0; an older library ignores it.
  constexpr unsigned kFirstWithProtocolList = 0x075500;
  if (info == nullptr || info->version_num < kFirstWithProtocolList) {
    return Error::New(std::string("libcurl ") + (info ? info->version : "(unknown)") +
                      " cannot restrict protocols to http and https; 7.85.0 or later is needed");
  }
  ScopedEasy probe(curl_easy_init());
  if (!probe) return Error::New("curl_easy_init failed");
  for (CURLoption option : {CURLOPT_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS_STR}) {
    if (CURLcode rc = curl_easy_setopt(probe.get(), option, "http,https"); rc != CURLE_OK) {
      return Error::New(std::string("libcurl cannot restrict protocols to http and https: ") +
                        curl_easy_strerror(rc));
    }
  }
  return Error();
}

std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlClient>(timeout);
}

}  // namespace qb::transport
