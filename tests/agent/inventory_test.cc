// The periodic inventory: each pass posts the printers, then the scales, and
// what each reply means for the next step and for the printer count.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "agent_harness.h"

namespace qb::agent {
namespace {

using qb::testing::RecordedRequest;
using qb::testing::Reply;

TEST(InventoryTest, EachPassFollowsItsRepliesOnePeriodApart) {
  using namespace std::chrono_literals;
  AgentTiming timing = fastTiming();
  timing.inventoryPeriod = 60s;
  AgentHarness h(timing);
  auto clock = h.UseManualClock();
  // Printer posts: the first (at start) is accepted, the second fails, the
  // third is accepted, the fourth is never answered. From the second pass on
  // the machine has two printers.
  std::atomic<int> printerPosts{0}, scalePosts{0}, countAtThirdPost{-1};
  std::promise<void> fourthPost;
  h.svc.HandleFunc("POST", "/v1/agent/printers", [&](const RecordedRequest&) {
    int n = ++printerPosts;
    if (n == 4) fourthPost.set_value();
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
  auto posted = [&] {
    std::vector<std::string> order;
    for (const auto& r : h.svc.Requests()) {
      if (r.path == "/v1/agent/printers") order.push_back("printers");
      if (r.path == "/v1/agent/scales") order.push_back("scales");
    }
    return order;
  };
  using Posts = std::vector<std::string>;
  h.Start();
  ASSERT_TRUE(h.Connected());

  // Each pass arms the next one a full period after its own due time, and
  // nothing runs before: the posts of each pass are all there is.
  EXPECT_EQ(clock->WaitForWake(60s), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(posted(), (Posts{"printers", "scales"}));
  clock->Advance(60s);
  // A failed printer post posts no scales and keeps the count.
  EXPECT_EQ(clock->WaitForWake(60s), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(posted(), (Posts{"printers", "scales", "printers"}));
  EXPECT_EQ(h.agent->SnapshotForTesting().Printers, 1);
  clock->Advance(60s);
  // A failed scale post still leaves the new count.
  EXPECT_EQ(clock->WaitForWake(60s), std::optional<std::chrono::nanoseconds>(60s));
  EXPECT_EQ(posted(), (Posts{"printers", "scales", "printers", "printers", "scales"}));
  EXPECT_EQ(countAtThirdPost, 1) << "the failed pass changed the count";
  EXPECT_TRUE(h.WaitStatus([](const Status& s) { return s.Printers == 2; }));
  EXPECT_EQ(h.logs.Matching("level=WARN").size(), 2u);

  // Cancelled while a pass waits for its answer: nothing more is logged,
  // and no pass follows.
  clock->Advance(60s);
  // Signalled from the handler: the request is recorded before its handler
  // counts it, so a wait on the recorded requests could miss the count.
  ASSERT_EQ(fourthPost.get_future().wait_for(20s), std::future_status::ready);
  h.ctx->Cancel();
  ASSERT_TRUE(h.WaitResult());
  EXPECT_EQ(h.logs.Matching("level=WARN").size(), 2u);
  EXPECT_FALSE(clock->WaitForWake(24h, std::chrono::milliseconds(0)));
  EXPECT_EQ(posted(), (Posts{"printers", "scales", "printers", "printers", "scales", "printers"}));
  h.svc.ReleaseStalls();
}

}  // namespace
}  // namespace qb::agent
