// The HTTP client over WinHTTP. WinHTTP would keep every added header (the
// device token among them) across a redirect to another host, so redirects
// are followed here, one request per hop, dropping credentials when the host
// changes. The client's time limit and the caller's context both end the
// exchange by closing the request handle.
#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/scope.h"
#include "base/strings.h"
#include "base/win_strings.h"
#include "transport/http.h"
#include "transport/http_status.h"
#include "transport/url.h"
#include "transport/winhttp_async.h"
#include "transport/ws_close.h"

namespace qb::transport {
namespace {

using base::Error;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr int kMaxRedirects = 10;
constexpr DWORD kReadChunk = 64 * 1024;

// The request handle of the hop in flight, for the canceller.
class Exchange {
 public:
  bool Track(const std::shared_ptr<AsyncHandle>& h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelled_) return false;
    current_ = h;
    return true;
  }
  void Cancel() {
    std::shared_ptr<AsyncHandle> h;
    {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
      h = current_;
    }
    if (h) h->Close();
  }

 private:
  std::mutex mu_;
  bool cancelled_ = false;
  std::shared_ptr<AsyncHandle> current_;
};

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

class WinHttpClient final : public HttpClient {
 public:
  explicit WinHttpClient(std::chrono::milliseconds timeout)
      : timeout_(timeout),
        session_(openAsyncSession()),
        openError_(session_ ? 0 : GetLastError()) {}

  base::Result<HttpResponse> Do(const base::ContextPtr& ctx, const HttpRequest& req,
                                size_t maxBody) override {
    if (ctx->Done()) return requestError(req.method, req.url, ctx->Err());
    if (!session_)
      return requestError(req.method, req.url, winHttpError("WinHttpOpen", openError_));
    auto limited = base::Context::WithTimeout(ctx, timeout_);
    Exchange exchange;
    base::Registration cancel = limited->OnDone([&exchange] { exchange.Cancel(); });
    auto result = exchangeHops(exchange, req, maxBody);
    cancel.Reset();
    if (!result.ok()) {
      if (ctx->Done()) return requestError(req.method, req.url, ctx->Err());
      if (limited->Done()) {
        return requestTimeoutError(req.method, req.url, timeout_);
      }
      return requestError(req.method, req.url, result.error());
    }
    return result;
  }

 private:
  base::Result<HttpResponse> exchangeHops(Exchange& exchange, const HttpRequest& req,
                                          size_t maxBody) {
    ParsedUrl origin;  // the first hop's, where credentials belong
    std::string url = req.url;
    std::string method = req.method;
    std::optional<std::string> body = req.body;
    Headers headers = req.headers;
    for (int hop = 0;; ++hop) {
      // The scheme first: a file URL is refused for what it is, even where it
      // names no host.
      std::string scheme = urlScheme(url);
      if (!scheme.empty() && scheme != "http" && scheme != "https") {
        return Error::New("unsupported protocol scheme " + base::Quote(scheme));
      }
      auto u = parseUrl(url);
      if (!u.ok()) return u.error();
      if (hop == 0) origin = *u;
      bool sameHost = sameOrigin(origin, *u);

      auto host = base::ToWide(u->host);
      auto verb = base::ToWide(method);
      auto target = base::ToWide(u->target);
      if (!host.ok() || !verb.ok() || !target.ok()) return Error::New("invalid request");
      UniqueHInternet connection(WinHttpConnect(session_.get(), host->c_str(), u->port, 0));
      if (!connection) return winHttpError("WinHttpConnect", GetLastError());
      HINTERNET r = WinHttpOpenRequest(connection.get(), verb->c_str(), target->c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       u->scheme == "https" ? WINHTTP_FLAG_SECURE : 0);
      if (!r) return winHttpError("WinHttpOpenRequest", GetLastError());
      auto h = AsyncHandle::Attach(r);
      base::ScopeExit closeRequest([&h] { h->Close(); });
      if (!exchange.Track(h)) return Error::New("cancelled");

      DWORD err = h->Call([&](HINTERNET rh) -> DWORD {
        DWORD redirects = WINHTTP_DISABLE_REDIRECTS;
        if (!WinHttpSetOption(rh, WINHTTP_OPTION_DISABLE_FEATURE, &redirects, sizeof(redirects))) {
          return GetLastError();
        }
        // Cookies would be headers the caller did not give.
        DWORD cookies = WINHTTP_DISABLE_COOKIES;
        WinHttpSetOption(rh, WINHTTP_OPTION_DISABLE_FEATURE, &cookies, sizeof(cookies));
        std::string lines;
        for (const auto& [name, value] : headers) {
          if (!sameHost && (base::AsciiEqualFold(name, "Authorization") ||
                            base::AsciiEqualFold(name, "Cookie"))) {
            continue;
          }
          lines += name + ": " + value + "\r\n";
        }
        // Credentials written in the URL count as given ones, as libcurl
        // takes them; given ones win.
        auto creds = req.basicAuth ? req.basicAuth : urlCredentials(origin);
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
      if (err) return winHttpError("prepare request", err);

      h->outgoing = body.value_or("");
      Completion c = h->Run(AsyncHandle::kMain, [&](HINTERNET rh) -> DWORD {
        auto len = static_cast<DWORD>(h->outgoing.size());
        void* data = body ? h->outgoing.data() : WINHTTP_NO_REQUEST_DATA;
        return WinHttpSendRequest(rh, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, len, len,
                                  reinterpret_cast<DWORD_PTR>(h.get()))
                   ? 0
                   : GetLastError();
      });
      if (c.error) return winHttpError("send request", c.error);
      c = h->Run(AsyncHandle::kMain, [](HINTERNET rh) -> DWORD {
        return WinHttpReceiveResponse(rh, nullptr) ? 0 : GetLastError();
      });
      if (c.error) return winHttpError("receive response", c.error);

      int status = static_cast<int>(queryStatus(*h));
      std::optional<std::string> location = queryString(*h, WINHTTP_QUERY_LOCATION);
      if (isRedirectStatus(status) && location) {
        if (hop >= kMaxRedirects) {
          return Error::New("stopped after " + std::to_string(kMaxRedirects) + " redirects");
        }
        url = resolveReference(*u, *location);
        bool toGet = status == 303 || ((status == 301 || status == 302) && method == "POST");
        if (toGet) {
          if (method != "HEAD") method = "GET";
          body.reset();
          std::erase_if(headers, [](const auto& kv) {
            return base::AsciiEqualFold(kv.first, "Content-Type") ||
                   base::AsciiEqualFold(kv.first, "Content-Length");
          });
        }
        continue;
      }

      HttpResponse resp;
      resp.status = status;
      resp.statusText = statusText(status, queryString(*h, WINHTTP_QUERY_STATUS_TEXT).value_or(""));
      if (req.bodyLimit) maxBody = req.bodyLimit(status);
      if (maxBody == 0) {
        std::optional<std::string> length = queryString(*h, WINHTTP_QUERY_CONTENT_LENGTH);
        bool bodyless = method == "HEAD" || status < 200 || status == 204 || status == 304 ||
                        (length && base::TrimSpace(*length) == "0");
        resp.truncated = !bodyless;
        return resp;
      }
      h->buffer.resize(kReadChunk);
      size_t received = 0;  // kept, or handed to the caller's sink
      for (;;) {
        c = h->Run(AsyncHandle::kMain, [](HINTERNET rh) -> DWORD {
          return WinHttpQueryDataAvailable(rh, nullptr) ? 0 : GetLastError();
        });
        if (c.error) return winHttpError("read body", c.error);
        if (c.bytes == 0) break;
        if (received == maxBody) {
          resp.truncated = true;
          break;
        }
        DWORD want =
            static_cast<DWORD>(std::min<size_t>({c.bytes, maxBody - received, h->buffer.size()}));
        c = h->Run(AsyncHandle::kMain, [&](HINTERNET rh) -> DWORD {
          return WinHttpReadData(rh, h->buffer.data(), want, nullptr) ? 0 : GetLastError();
        });
        if (c.error) return winHttpError("read body", c.error);
        if (c.bytes == 0) break;
        std::string_view bytes(h->buffer.data(), c.bytes);
        if (req.bodySink) {
          if (Error err = req.bodySink(bytes)) return err;
        } else {
          resp.body.append(bytes);
        }
        received += c.bytes;
      }
      return resp;
    }
  }

  const std::chrono::milliseconds timeout_;
  UniqueHInternet session_;
  DWORD openError_;
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient(std::chrono::milliseconds timeout) {
  return std::make_shared<WinHttpClient>(timeout);
}

}  // namespace qb::transport
