/*
 * Talks to the service over HTTP for the agent: enrolls the device, posts inventories and
 * downloads job documents. The JSON calls build a body and go through Do, which adds the headers
 * and turns a failing status into an error. Downloads bypass Do: a request builder prepares them,
 * they run either blocking or through callbacks, and checkContent judges both kinds. The token is
 * shared state: New may supply it, Enroll replaces it, and later requests to the service carry it,
 * so a device without one enrolls first.
 */
#include "agent/client.h"

#include <algorithm>

#include "base/strings.h"
#include "transport/url.h"

namespace qb::agent {

using base::Error;
using base::Json;

namespace {

// Success bodies of the JSON endpoints are small records; the bound only
// keeps a misbehaving server from filling memory.
constexpr size_t kMaxSuccessBodyBytes = 64 * 1024 * 1024;

// A job ID becomes one path segment, whatever characters it holds, so it can
// never reach another endpoint of the service.
std::string escapePathSegment(const std::string& s) {
  // Bytes outside the unreserved set become a percent sign and two upper-case hex digits: "a/b"
  // gives "a%2Fb", since '/' is 0x2F. A name made only of one or two dots has every byte escaped,
  // so ".." gives "%2E%2E", while "a.b" stays as it is.
  static const char* kHex = "0123456789ABCDEF";
  // "." and ".." would still walk the path.
  bool dots = s == "." || s == "..";
  std::string out;
  // Unsigned on purpose: with a signed char, a byte from 0x80 up would turn negative and index
  // kHex before its start.
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~' || c == ':' || c == '@' ||
                      c == '!' || c == '$' || c == '\'' || c == '(' || c == ')' || c == '*' ||
                      c == '+' || c == ',' || c == ';' || c == '=';
    if (unreserved && !dots) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// A null pointer or a value that is not a string yields an empty string, so callers need no type
// check of their own.
std::string jsonString(const Json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Reads an error body of the form {"error": {"type", "code", "message", "request_id"}}. The result
// is set only when the whole decode succeeds; otherwise *out keeps what it held and the decode
// error is returned.
Error decodeApiError(const std::string& body, std::shared_ptr<apiError>* out) {
  auto parsed = base::ParseFirstJSON(body);
  if (!parsed.ok()) return parsed.error();
  auto e = std::make_shared<apiError>();
  auto inner = [&e](const Json& v, const std::string&) -> Error {
    return base::DecodeObject(v, "apiError.error",
                              {{"type", base::Into(&e->Type)},
                               {"code", base::Into(&e->Code)},
                               {"message", base::Into(&e->Message)},
                               {"request_id", base::Into(&e->RequestID)}});
  };
  if (Error err = base::DecodeObject(*parsed, "apiError", {{"error", inner}})) return err;
  *out = std::move(e);
  return Error();
}

// A document is downloaded only with a 200; any other status fails the fetch
// by its code alone, however large the body behind it.
size_t contentBodyLimit(int status) {
  // The one byte beyond the limit is what lets checkContent see that a document is too large; a
  // bound of exactly maxContentBytes would make it look like one that just fits.
  return status == 200 ? maxContentBytes + 1 : 0;
}

std::string httpStatusText(int status) {
  return "HTTP " + std::to_string(status);
}

}  // namespace

// The code is in the text either way: message "Too many jobs" with code "busy" gives "Too many
// jobs (busy)", and without a message it is "request failed (busy)".
std::string apiError::Error() const {
  if (Message.empty()) return "request failed (" + Code + ")";
  return Message + " (" + Code + ")";
}

Client::Client(std::string baseURL, std::string token, std::string version,
               std::shared_ptr<transport::HttpClient> http)
    : baseURL_(std::move(baseURL)),
      token_(std::move(token)),
      http_(std::move(http)),
      version_(std::move(version)) {}

std::shared_ptr<Client> Client::New(const std::string& serverURL, std::string token,
                                    std::string version,
                                    std::shared_ptr<transport::HttpClient> http) {
  if (!http) http = transport::NewHttpClient(kHTTPTimeout);
  // Paths are appended with their own leading slash, so a trailing slash kept here would produce
  // "//v1/agent/enroll".
  return std::make_shared<Client>(std::string(base::TrimRight(serverURL, '/')), std::move(token),
                                  std::move(version), std::move(http));
}

// Sends one JSON request and sorts the outcome by status: below 400 is success, and the rest
// become errors. With a null dst the response body is neither read nor parsed. With a dst, a body
// that does not parse is an error even though the service accepted the request, and *dst is then
// left untouched.
Error Client::Do(const base::ContextPtr& ctx, const std::string& method, const std::string& path,
                 const std::optional<Json>& body, Json* dst) {
  transport::HttpRequest req;
  req.method = method;
  req.url = baseURL_ + path;
  // Before enrollment there is no device token, so the header is left out rather than sent empty.
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  if (body) {
    req.body = base::EncodeJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  if (!version_.empty()) req.headers.emplace_back("X-Quillbridge-Agent-Version", version_);

  // Error bodies are always read, up to their bound; success bodies only when
  // wanted, so a slow or endless body after an accepted inventory cannot turn
  // it into a time-out.
  const bool wantSuccessBody = dst != nullptr;
  req.bodyLimit = [wantSuccessBody](int status) -> size_t {
    if (status >= 400) return maxErrorBodyBytes;
    return wantSuccessBody ? kMaxSuccessBodyBytes : 0;
  };
  auto resp = http_->Do(ctx, req, kMaxSuccessBodyBytes);
  if (!resp.ok()) return resp.error();

  if (resp->status < 400) {
    if (!dst) return Error();
    auto parsed = base::ParseFirstJSON(resp->body);
    if (!parsed.ok()) return parsed.error();
    *dst = std::move(*parsed);
    return Error();
  }
  std::string errBody = resp->body.substr(0, maxErrorBodyBytes);
  std::shared_ptr<apiError> api;
  // Only a body that decodes and names a code becomes an API error, attached as the detail so that
  // callers can tell codes apart without reading the text. Anything else, such as a proxy's HTML
  // page or JSON cut off by the bound, falls through to the method, path and status, for example
  // "POST /v1/agent/printers: HTTP 502".
  if (!decodeApiError(errBody, &api) && api && !api->Code.empty()) {
    std::string text = api->Error();
    return Error::WithDetail(std::move(text), std::move(api));
  }
  return Error::New(method + " " + path + ": " + httpStatusText(resp->status));
}

// Exchanges the enrollment token, which travels in the body, for a device token. DecodeObject
// fills the result through pointers into it, the device ID by way of the nested decoder.
base::Result<EnrollResult> Client::Enroll(const base::ContextPtr& ctx, const std::string& token,
                                          const std::string& hostname, const std::string& osFamily,
                                          const std::string& osVersion) {
  // Keys in ascending byte order.
  Json body = Json::object();
  body["agent_version"] = version_;
  if (!hostname.empty()) body["hostname"] = hostname;
  Json os = Json::object();
  os["family"] = osFamily;
  os["version"] = osVersion;
  body["os"] = std::move(os);
  body["token"] = token;

  Json resp;
  if (Error err = Do(ctx, "POST", "/v1/agent/enroll", body, &resp)) return err;
  EnrollResult result;
  auto device = [&result](const Json& v, const std::string&) -> Error {
    return base::DecodeObject(v, "enrollResponse.device", {{"id", base::Into(&result.DeviceID)}});
  };
  Error err =
      base::DecodeObject(resp, "enrollResponse",
                         {{"device_token", base::Into(&result.DeviceToken)}, {"device", device}});
  if (err) return err;
  // Stored only after the whole response decoded, so a failed enrollment leaves the previous token
  // in use. From here on this client sends the new one.
  token_ = result.DeviceToken;
  return result;
}

Error Client::SyncPrinters(const base::ContextPtr& ctx,
                           const std::vector<reportedPrinter>& printers) {
  // Starts as an explicit array so that a machine without printers posts "printers": [] rather
  // than null.
  Json list = Json::array();
  for (const auto& p : printers) {
    Json item = Json::object();
    item["system_name"] = p.SystemName;
    item["state"] = p.State;
    // Capabilities that are absent, not an object or empty are left out of the item altogether.
    if (p.Capabilities && p.Capabilities->is_object() && !p.Capabilities->empty()) {
      item["capabilities"] = SortedObjectKeys(*p.Capabilities);
    }
    list.push_back(std::move(item));
  }
  Json body = Json::object();
  body["printers"] = std::move(list);
  return Do(ctx, "POST", "/v1/agent/printers", body, nullptr);
}

// Posts an empty list on every call.
Error Client::SyncScales(const base::ContextPtr& ctx) {
  Json body = Json::object();
  body["scales"] = Json::array();
  return Do(ctx, "POST", "/v1/agent/scales", body, nullptr);
}

transport::HttpRequest Client::inlineContentRequest(const std::string& jobID) const {
  transport::HttpRequest req;
  req.method = "GET";
  req.url = baseURL_ + "/v1/agent/jobs/" + escapePathSegment(jobID) + "/content";
  req.headers.emplace_back("Authorization", "Bearer " + token_);
  req.bodyLimit = contentBodyLimit;
  return req;
}

// Builds the download of a document from a URL named in the dispatch. The device token is not
// attached, because the URL may point to a host other than the service; the only credentials sent
// are those in fetchAuth.
transport::HttpRequest Client::urlContentRequest(const std::string& url,
                                                 const std::optional<Json>& fetchAuth) {
  transport::HttpRequest req;
  req.method = "GET";
  req.url = url;
  if (fetchAuth && fetchAuth->is_object()) {
    // A free-form map: keys are matched exactly.
    auto type = fetchAuth->find("type");
    // Only the exact type "basic" adds credentials; with another type the request goes out without
    // them. A missing or non-string username or password is sent as an empty string.
    if (type != fetchAuth->end() && type->is_string() && type->get<std::string>() == "basic") {
      auto member = [&](const char* key) {
        auto it = fetchAuth->find(key);
        return it != fetchAuth->end() ? jsonString(&*it) : std::string();
      };
      req.basicAuth = std::make_pair(member("username"), member("password"));
    }
  }
  req.bodyLimit = contentBodyLimit;
  return req;
}

namespace {

// Whether the exchange delivered a whole document; `what` names the failed
// fetch in its error ("fetch job content" or "fetch content from <url>").
Error checkContent(const base::Result<transport::HttpResponse>& resp, const std::string& what,
                   const std::string& url, size_t received) {
  // The order matters: a failed exchange has no response to look at, and a wrong status must be
  // reported as such before the size is judged. The byte count is passed in because a streamed
  // document went to the sink and cannot be measured from the response.
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Error::New(what + ": " + httpStatusText(resp->status));
  if (received > maxContentBytes || resp->truncated) {
    return Error::New("content from " + transport::redactUrl(url) + " exceeds the 50 MB limit");
  }
  return Error();
}

}  // namespace

base::Result<std::string> Client::FetchInlineContent(const base::ContextPtr& ctx,
                                                     const std::string& jobID) {
  auto req = inlineContentRequest(jobID);
  auto resp = http_->Do(ctx, req, maxContentBytes + 1);
  // A failed exchange has no body to measure; checkContent returns its error before the count is
  // used.
  size_t received = resp.ok() ? resp->body.size() : 0;
  if (Error err = checkContent(resp, "fetch job content", req.url, received)) return err;
  return std::move(resp->body);
}

base::Result<std::string> Client::FetchURLContent(const base::ContextPtr& ctx,
                                                  const std::string& url,
                                                  const std::optional<Json>& fetchAuth) {
  auto req = urlContentRequest(url, fetchAuth);
  auto resp = http_->Do(ctx, req, maxContentBytes + 1);
  size_t received = resp.ok() ? resp->body.size() : 0;
  if (Error err =
          checkContent(resp, "fetch content from " + transport::redactUrl(url), url, received)) {
    return err;
  }
  return std::move(resp->body);
}

// Starts a download that hands its bytes to sink and its verdict to done. Bytes reach the sink
// before the status and size are judged, so what it stored counts as a document only once done
// receives no error. A URL wins when the dispatch carries both a URL and inline content.
void Client::StartContentFetch(const base::ContextPtr& ctx, const std::string& jobID,
                               const gateway::JobDispatchContent& content, ContentSink sink,
                               std::function<void(Error)> done) {
  transport::HttpRequest req;
  std::string what;
  if (content.URL) {
    req = urlContentRequest(*content.URL, content.FetchAuth);
    what = "fetch content from " + transport::redactUrl(*content.URL);
  } else if (content.Inline) {
    req = inlineContentRequest(jobID);
    what = "fetch job content";
  } else {
    // Here done runs on the calling thread before this function returns, so a caller must not hold
    // a lock that done takes.
    done(Error::New("dispatch carried neither a url nor inline content"));
    return;
  }
  // The sink sees at most the limit and one byte more; counting here tells
  // a document at the limit from one beyond it.
  auto received = std::make_shared<size_t>(0);
  req.bodySink = [sink = std::move(sink), received](std::string_view bytes) {
    *received += bytes.size();
    return sink(bytes);
  };
  // Copied first because the request is moved into Start below.
  std::string url = req.url;
  http_->Start(ctx, std::move(req), maxContentBytes + 1,
               [done = std::move(done), what = std::move(what), url = std::move(url),
                received](base::Result<transport::HttpResponse> resp) {
                 done(checkContent(resp, what, url, *received));
               });
}

bool Client::FetchesWithoutThread() const {
  return http_->Multiplexes();
}

// Rebuilds a value with the keys of every object, at any depth, in ascending byte order:
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. Arrays keep their order, since
// position carries meaning there, but their elements are rebuilt too.
Json SortedObjectKeys(const Json& v) {
  if (v.is_object()) {
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    // Removes only adjacent repeats, so it has to follow the sort.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = SortedObjectKeys(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(SortedObjectKeys(e));
    return out;
  }
  return v;
}

}  // namespace qb::agent
