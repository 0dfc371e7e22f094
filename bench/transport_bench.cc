// Latencies of the platform transports against the local test service:
//   qb_transport_bench [rounds]
// prints the median and worst of: a small GET, cancelling a stalled
// download, a WebSocket message from the service to the agent (one way),
// and ending a pending read by Abort and
// by cancelling its context. Runs the same on Linux and under Wine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_service.h"
#include "transport/http.h"
#include "transport/ws.h"

namespace {

using Clock = std::chrono::steady_clock;
using qb::base::Context;

// Takes the samples by value, so sorting leaves the caller's vector in its original order. One
// ascending sort gives both figures: the middle element and the last. With 50 samples the median
// is index 25, the upper of the two middle values, not their mean.
void report(const char* name, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  std::printf("%-34s median %9.1f us   max %9.1f us   (n=%zu)\n", name, us[us.size() / 2],
              us.back(), us.size());
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  // Declared before the client and the connections, so it is destroyed after them.
  qb::testing::TestService service;
  service.Handle("GET", "/small", qb::testing::Reply::Document(1024));
  service.Handle("GET", "/stall", qb::testing::Reply::Stalled(1 << 20, 100));
  auto http = qb::transport::NewHttpClient(std::chrono::seconds(60));
  const qb::transport::HttpRequest small{"GET", service.BaseURL() + "/small", {}, {}, {}};
  const qb::transport::HttpRequest stall{"GET", service.BaseURL() + "/stall", {}, {}, {}};

  std::vector<double> get, cancel, roundTrip, abortRead, ctxRead;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto r = http->Do(Context::Background(), small, 1 << 20);
    get.push_back(since(t0));
    // A failed request is only printed; its time is already among the samples.
    if (!r.ok()) std::printf("get failed: %s\n", r.error().Message().c_str());

    auto ctx = Context::WithCancel(Context::Background());
    // Do blocks until the download ends, so it needs a thread of its own. Without launch::async
    // the call could be deferred until done.wait(), and no request would go out to be cancelled.
    auto done = std::async(std::launch::async, [&] { return http->Do(ctx, stall, 1 << 20); });
    service.WaitForRequest(
        [](const qb::testing::RecordedRequest& q) { return q.path == "/stall"; });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The clock restarts here, leaving the setup and the pause out: the sample runs from Cancel
    // until Do has returned on its thread.
    t0 = Clock::now();
    ctx->Cancel();
    done.wait();
    cancel.push_back(since(t0));
  }
  service.ReleaseStalls();

  // One connection serves all the message rounds, so dialling is not in their times.
  auto conn = qb::transport::DialWebSocket(Context::Background(), service.WsURL(), {}, 32768);
  if (!conn.ok()) {
    std::printf("dial failed: %s\n", conn.error().Message().c_str());
    return 1;
  }
  auto peer = service.WaitForConnection();
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    // Both ends live in this process, so one clock can time a single direction; nothing is sent
    // back.
    peer->Send("{\"type\":\"pong\"}");
    auto m = (*conn)->Read(Context::Background());
    roundTrip.push_back(since(t0));
    if (!m.ok()) std::printf("read failed: %s\n", m.error().Message().c_str());
  }
  (*conn)->Abort();

  for (int i = 0; i < rounds; ++i) {
    // Either way of ending the read uses up its connection, so each sample dials a new one, before
    // its clock starts.
    for (bool viaContext : {false, true}) {
      auto c = qb::transport::DialWebSocket(Context::Background(), service.WsURL(), {}, 32768);
      if (!c.ok()) return 1;
      service.WaitForConnection();
      auto ctx = Context::WithCancel(Context::Background());
      auto read = std::async(std::launch::async, [&] { return (*c)->Read(ctx); });
      // Gives the other thread time to block inside Read, so that a pending read is what gets
      // ended.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      auto t0 = Clock::now();
      if (viaContext) {
        ctx->Cancel();
      } else {
        (*c)->Abort();
      }
      read.wait();
      (viaContext ? ctxRead : abortRead).push_back(since(t0));
    }
  }

  report("http GET 1 KiB (new connection)", get);
  report("http cancel stalled download", cancel);
  report("ws message, service to agent (one way)", roundTrip);
  report("ws pending read ended by Abort", abortRead);
  report("ws pending read ended by context", ctxRead);
  return 0;
}
