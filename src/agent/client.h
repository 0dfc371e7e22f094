// The agent's client of the service's REST API: enrollment, inventory posts
// and document downloads. One Client is shared by every task of an agent.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "gateway/protocol.h"
#include "transport/http.h"

namespace qb::agent {

// Most bytes read from an error response before decoding it.
inline constexpr size_t maxErrorBodyBytes = 1048576;
// Largest job document accepted.
inline constexpr size_t maxContentBytes = 52428800;
// Every request's overall time limit.
inline constexpr std::chrono::seconds kHTTPTimeout{60};

// The API's error body {"error": {...}}; the error's text is Message + " (" +
// Code + ")", or "request failed (" + Code + ")" without a message. Callers
// recognise it with err.As<apiError>() and read Code.
struct apiError : base::ErrorDetail {
  std::string Type;
  std::string Code;
  std::string Message;
  std::string RequestID;
  std::string Error() const;
};

// A printer as the inventory posts it.
struct reportedPrinter {
  std::string SystemName;
  std::string State;
  std::optional<base::Json> Capabilities;  // left out when absent or empty
};

struct EnrollResult {
  std::string DeviceToken;
  std::string DeviceID;
};

class Client {
 public:
  // NewClient: `serverURL` loses every trailing "/". With no `http`, the
  // platform's client with the 60 s time limit is used.
  static std::shared_ptr<Client> New(const std::string& serverURL, std::string token,
                                     std::string version,
                                     std::shared_ptr<transport::HttpClient> http = nullptr);

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& Token() const { return token_; }
  const std::string& Version() const { return version_; }

  // The common step of the JSON endpoints. A status below 400 is success; the
  // body is decoded into `dst` when one is given (and not read otherwise). A
  // status of 400 or more gives the apiError when the body carries a code,
  // else "<method> <path>: HTTP <status>". Transport errors are returned as
  // they are.
  base::Error Do(const base::ContextPtr& ctx, const std::string& method, const std::string& path,
                 const std::optional<base::Json>& body, base::Json* dst);

  // Trades an enrollment token for a device token, which the client keeps for
  // later requests. Called only on a client its caller owns alone.
  base::Result<EnrollResult> Enroll(const base::ContextPtr& ctx, const std::string& token,
                                    const std::string& hostname, const std::string& osFamily,
                                    const std::string& osVersion);
  base::Error SyncPrinters(const base::ContextPtr& ctx,
                           const std::vector<reportedPrinter>& printers);
  base::Error SyncScales(const base::ContextPtr& ctx);
  // The document of a job, from the service.
  base::Result<std::string> FetchInlineContent(const base::ContextPtr& ctx,
                                               const std::string& jobID);
  // The document at a URL the dispatch named, with the dispatch's "fetch_auth".
  base::Result<std::string> FetchURLContent(const base::ContextPtr& ctx, const std::string& url,
                                            const std::optional<base::Json>& fetchAuth);

  // Takes a document's bytes as they arrive; an error ends the fetch.
  using ContentSink = std::function<base::Error(std::string_view)>;
  // Fetches a dispatched job's document, from its URL or from the service,
  // into `sink`, and runs `done` once with the outcome (the errors of the
  // two calls above). When FetchesWithoutThread, no thread waits on the
  // network meanwhile: `sink` and `done` run on the transport's thread and
  // must not block for long. Otherwise both run on the calling thread before
  // this returns.
  void StartContentFetch(const base::ContextPtr& ctx, const std::string& jobID,
                         const gateway::JobDispatchContent& content, ContentSink sink,
                         std::function<void(base::Error)> done);
  bool FetchesWithoutThread() const;

  Client(std::string baseURL, std::string token, std::string version,
         std::shared_ptr<transport::HttpClient> http);

 private:
  transport::HttpRequest inlineContentRequest(const std::string& jobID) const;
  static transport::HttpRequest urlContentRequest(const std::string& url,
                                                  const std::optional<base::Json>& fetchAuth);

  std::string baseURL_;
  std::string token_;
  std::shared_ptr<transport::HttpClient> http_;
  std::string version_;
};

// The capability map and every object inside it with keys in ascending byte order.
base::Json SortedObjectKeys(const base::Json& v);

}  // namespace qb::agent
