// The HTTP client over libcurl's multi interface: each exchange runs on the
// caller's thread in a multi handle of its own, so cancelling a context only
// has to wake that handle's poll (curl_multi_wakeup), whatever the transfer is
// waiting for.
#include <curl/curl.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>

#include "base/strings.h"
#include "transport/http.h"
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

constexpr long kMaxRedirects = 10;

bool hasHeader(const HttpRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers) {
    if (base::AsciiEqualFold(k, name)) return true;
  }
  return false;
}

// What the header and body callbacks learn about the response being received.
struct Transfer {
  size_t maxBody = 0;
  std::function<size_t(int)> bodyLimit;  // decides maxBody once the final status is known
  bool head = false;
  HttpResponse resp;
  std::string reason;
  bool sawLocation = false;
  std::optional<long long> contentLength;
  // The callbacks ended the transfer on purpose (bound reached): not an error.
  bool stopped = false;
};

// Whether a body may follow the headers of the current response.
bool bodyMayFollow(const Transfer& t) {
  int s = t.resp.status;
  if (t.head || s < 200 || s == 204 || s == 304) return false;
  return !(t.contentLength && *t.contentLength == 0);
}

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
      t->resp.truncated = bodyMayFollow(*t);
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
    int64_t n = 0;
    if (base::ParseInt64(value, &n) && n >= 0) t->contentLength = n;
  }
  return len;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  size_t room = t->maxBody - t->resp.body.size();
  if (len <= room) {
    t->resp.body.append(data, len);
    return len;
  }
  // More is coming than wanted: keep what fits and end the transfer here
  // rather than download the rest.
  t->resp.body.append(data, room);
  t->resp.truncated = true;
  t->stopped = true;
  return 0;
}

void globalInit() {
  // Before any thread uses curl; once per process.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

class CurlClient final : public HttpClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) { globalInit(); }

  base::Result<HttpResponse> Do(const base::ContextPtr& ctx, const HttpRequest& req,
                                size_t maxBody) override {
    if (ctx->Done()) return requestError(req.method, req.url, ctx->Err());
    ScopedEasy easy(curl_easy_init());
    if (!easy) return requestError(req.method, req.url, Error::New("curl_easy_init failed"));
    CURL* e = easy.get();

    Transfer t;
    t.maxBody = maxBody;
    t.bodyLimit = req.bodyLimit;
    t.head = req.method == "HEAD";
    char errbuf[CURL_ERROR_SIZE] = {0};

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
    ScopedSlist headers(list);
    if (!headersOk) return requestError(req.method, req.url, Error::New("out of memory"));

    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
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
      mc = curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        return requestError(req.method, req.url, Error::New(curl_multi_strerror(mc)));
      }
    }

    CURLcode result = CURLE_OK;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    if (result == CURLE_WRITE_ERROR && t.stopped) result = CURLE_OK;
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return requestTimeoutError(req.method, req.url, timeout_);
    }
    if (result != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
      return requestError(req.method, req.url, Error::New(text));
    }
    if (t.resp.status == 0) {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      t.resp.status = static_cast<int>(code);
    }
    t.resp.statusText = statusText(t.resp.status, t.reason);
    return std::move(t.resp);
  }

 private:
  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_shared<CurlClient>(timeout);
}

}  // namespace qb::transport
