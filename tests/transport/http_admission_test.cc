#include "transport/http_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace qb::transport {
namespace {

TEST(BodyMayFollowTest, OnlyWhereTheResponseCanCarryOne) {
  struct Case {
    const char* method;
    int status;
    std::optional<int64_t> length;
    bool want;
  } cases[] = {
      {"GET", 200, std::nullopt, true},  {"GET", 404, 12, true},
      {"POST", 500, std::nullopt, true}, {"HEAD", 200, 12, false},
      {"GET", 101, std::nullopt, false}, {"GET", 204, std::nullopt, false},
      {"GET", 304, 12, false},           {"GET", 200, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    EXPECT_EQ(bodyMayFollow(c.method, c.status, c.length), c.want);
  }
  EXPECT_EQ(contentLengthOf(" 0 "), 0);
  EXPECT_EQ(contentLengthOf("5000"), 5000);
  EXPECT_EQ(contentLengthOf("-1"), std::nullopt);
  EXPECT_EQ(contentLengthOf("12, 12"), std::nullopt);
}

TEST(TurnQueueTest, TurnsGoInOrderUpToTheLimit) {
  TurnQueue<std::unique_ptr<int>> q(2);
  for (int i = 1; i <= 5; ++i) {
    auto x = std::make_unique<int>(i);
    ASSERT_TRUE(q.Push(x));
  }
  EXPECT_EQ(**q.Next(), 1);
  EXPECT_EQ(**q.Next(), 2);
  EXPECT_FALSE(q.Next());  // every turn taken
  EXPECT_FALSE(q.Ready());
  auto left = q.Withdraw([](const auto& x) { return *x == 3; });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(*left[0], 3);
  q.Release();
  EXPECT_EQ(**q.Next(), 4);  // the withdrawn one never takes a turn

  auto closed = q.Close();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(*closed[0], 5);
  auto late = std::make_unique<int>(6);
  EXPECT_FALSE(q.Push(late));
  ASSERT_TRUE(late);  // refused, not taken
  q.Release();
  EXPECT_FALSE(q.Next());
}

// Pushing, withdrawing and passing turns from many threads: no more than the
// limit ever hold a turn, and each exchange either gets one turn or leaves.
TEST(TurnQueueTest, ManyThreadsNeverHoldMoreThanTheLimit) {
  constexpr size_t kTurns = 3;
  constexpr int kThreads = 8, kEach = 2000;
  TurnQueue<int> q(kTurns);
  std::vector<std::atomic<int>> outcomes(kThreads * kEach);
  std::atomic<size_t> holding{0};
  std::atomic<bool> tooMany{false};
  std::atomic<bool> go{false};  // every thread starts at once, so they overlap
  auto takeTurns = [&] {
    while (std::optional<int> x = q.Next()) {
      if (holding.fetch_add(1) + 1 > kTurns) tooMany = true;
      outcomes[*x].fetch_add(1);
      holding.fetch_sub(1);
      q.Release();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        int id = t * kEach + i;
        int x = id;
        ASSERT_TRUE(q.Push(x));
        if (i % 5 == 0) {
          for (int w : q.Withdraw([id](int y) { return y == id; })) outcomes[w].fetch_add(1);
        }
        takeTurns();
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  takeTurns();
  EXPECT_FALSE(tooMany);
  EXPECT_EQ(q.Waiting(), 0u);
  EXPECT_EQ(q.Taken(), 0u);
  for (size_t i = 0; i < outcomes.size(); ++i) ASSERT_EQ(outcomes[i].load(), 1) << "exchange " << i;
}

}  // namespace
}  // namespace qb::transport
