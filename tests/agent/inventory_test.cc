// The periodic inventory: each pass posts the printers, then the scales, and
// what each reply means for the next step and for the printer count.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "agent_harness.h"

namespace qb::agent {
namespace {

using qb::testing::RecordedRequest;
using qb::testing::Reply;

TEST(InventoryTest, EachPassFollowsItsReplies) {
  AgentTiming timing = fastTiming();
  timing.inventoryPeriod = std::chrono::milliseconds(50);
  AgentHarness h(timing);
  // Printer posts: the first (at start) is accepted, the second fails, the
  // third is accepted, the fourth is never answered. From the second pass on
  // the machine has two printers.
  std::atomic<int> printerPosts{0}, scalePosts{0}, countAtThirdPost{-1};
  h.svc.HandleFunc("POST", "/v1/agent/printers", [&](const RecordedRequest&) {
    int n = ++printerPosts;
    if (n == 1) {
      h.spooler->SetPrinters({{"A", "online", std::nullopt}, {"B", "online", std::nullopt}});
    }
    if (n == 2) return Reply::Text(500, "down");
    if (n == 3) countAtThirdPost = h.agent->SnapshotForTesting().Printers;
    if (n >= 4) {
      Reply r = Reply::Json(200, "{}");
      r.noAnswer = true;
      return r;
    }
    return Reply::Json(200, "{}");
  });
  // Scale posts: the first is accepted, the second fails.
  h.svc.HandleFunc("POST", "/v1/agent/scales", [&](const RecordedRequest&) {
    return ++scalePosts == 2 ? Reply::Text(503, "busy") : Reply::Json(200, "{}");
  });
  h.Start();
  ASSERT_TRUE(h.Connected());

  // A failed printer post posts no scales and keeps the count.
  EXPECT_NE(h.logs.WaitFor("POST /v1/agent/printers: HTTP 500"), "");
  // A failed scale post still leaves the new count.
  EXPECT_NE(h.logs.WaitFor("POST /v1/agent/scales: HTTP 503"), "");
  EXPECT_TRUE(h.WaitStatus([](const Status& s) { return s.Printers == 2; }));
  EXPECT_EQ(countAtThirdPost, 1) << "the failed pass changed the count";

  // Cancelled while a pass waits for its answer: nothing more is logged.
  ASSERT_TRUE(h.svc.WaitForRequest([&](const RecordedRequest&) { return printerPosts >= 4; }));
  h.ctx->Cancel();
  ASSERT_TRUE(h.WaitResult());
  EXPECT_EQ(h.logs.Matching("sync failed").size(), 2u);

  std::vector<std::string> order;
  for (const auto& r : h.svc.Requests()) {
    if (r.path == "/v1/agent/printers") order.push_back("printers");
    if (r.path == "/v1/agent/scales") order.push_back("scales");
  }
  ASSERT_GE(order.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 6),
            (std::vector<std::string>{"printers", "scales", "printers", "printers", "scales",
                                      "printers"}));
  h.svc.ReleaseStalls();
}

}  // namespace
}  // namespace qb::agent
