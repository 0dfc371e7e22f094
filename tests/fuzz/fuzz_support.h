// What the harnesses share: splitting one input into fields and an HTTP
// client that answers with bytes taken from the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "base/file.h"
#include "transport/http.h"

namespace qb::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first `n - 1` fields end at `sep`; the last one takes the rest, so
// every byte of the input reaches some field.
inline std::vector<std::string_view> Split(std::string_view text, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  out.resize(n);
  return out;
}

// A file path of this process's own in the temporary folder, for the code
// that reads or writes files; parallel runs do not share it.
inline std::string ScratchPath(std::string_view name) {
  return base::JoinPath(base::TempDir(),
                        "qb-fuzz-" + std::to_string(getpid()) + "-" + std::string(name));
}

// Answers every request with one status and body, as a server would, and
// honours the request's body limit the way the platform clients do.
class CannedHttp : public transport::HttpClient {
 public:
  CannedHttp(int status, std::string body) : status_(status), body_(std::move(body)) {}

  base::Result<transport::HttpResponse> Do(const base::ContextPtr&,
                                           const transport::HttpRequest& req,
                                           size_t maxBody) override {
    size_t limit = req.bodyLimit ? req.bodyLimit(status_) : maxBody;
    transport::HttpResponse resp;
    resp.status = status_;
    resp.statusText = std::to_string(status_);
    resp.body = body_.substr(0, limit);
    resp.truncated = body_.size() > limit;
    return resp;
  }

 private:
  int status_;
  std::string body_;
};

// A status from the input's first byte: mostly 200, else one the clients
// treat apart (redirect-free success, client and server errors).
inline int StatusFrom(uint8_t b) {
  static constexpr int kStatuses[] = {200, 200, 200, 200, 201, 204, 400, 401,
                                      403, 404, 409, 410, 429, 500, 502, 503};
  return kStatuses[b % std::size(kStatuses)];
}

}  // namespace qb::fuzz
