// An transport::HttpClient whose answers a test scripts; it records every request and
// can hold requests until released (or until their context ends, which fails
// them with the context's error, as the real clients do).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "transport/http.h"

namespace qb::testing {

class FakeHttpClient : public transport::HttpClient {
 public:
  using Handler =
      std::function<base::Result<transport::HttpResponse>(const transport::HttpRequest&)>;

  void SetHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mu_);
    handler_ = std::move(h);
  }
  // Answers with `status` and `body`, cut to the caller's limit.
  void Reply(int status, std::string statusText, std::string body) {
    SetHandler([=](const transport::HttpRequest&) -> base::Result<transport::HttpResponse> {
      return transport::HttpResponse{status, statusText, body, false};
    });
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

  std::vector<transport::HttpRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<size_t> Limits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return limits_;
  }
  // Waits (a few seconds at most by default) until `n` requests have been made.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }

  base::Result<transport::HttpResponse> Do(const base::ContextPtr& ctx,
                                           const transport::HttpRequest& req,
                                           size_t maxBody) override {
    base::Registration reg = ctx->OnDone([this] {
      std::lock_guard<std::mutex> lock(mu_);
      cv_.notify_all();
    });
    Handler h;
    {
      std::unique_lock<std::mutex> lock(mu_);
      requests_.push_back(req);
      limits_.push_back(maxBody);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || ctx->Done(); });
      if (ctx->Done()) return ctx->Err();
      h = handler_;
    }
    if (!h) return base::Error::New("no answer scripted");
    auto resp = h(req);
    if (resp.ok() && resp->body.size() > maxBody) {
      resp->body.resize(maxBody);
      resp->truncated = true;
    }
    return resp;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  bool held_ = false;
  std::vector<transport::HttpRequest> requests_;
  std::vector<size_t> limits_;
};

}  // namespace qb::testing
