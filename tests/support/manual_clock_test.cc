// The hand-moved clock the agent's and the tray's tests run on: waits end
// when time moves past them, in time order with the timers, from any thread.
#include "support/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qb::testing {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, AWaitEndsOnlyWhenTimeReachesIt) {
  auto clock = std::make_shared<ManualClock>();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::atomic<bool> woke{false};
  auto start = clock->Steady();
  std::thread sleeper([&] {
    EXPECT_TRUE(base::SleepUntil(*clock, ctx, start + 5s));
    woke = true;
  });
  EXPECT_EQ(clock->WaitForWake(1h), std::optional<std::chrono::nanoseconds>(5s));
  clock->Advance(4s);
  EXPECT_EQ(clock->WaitForWake(1h), std::optional<std::chrono::nanoseconds>(1s));
  EXPECT_FALSE(woke);
  clock->Advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock->Steady() - start, 5s);
  // A time already passed does not wait.
  EXPECT_TRUE(base::SleepUntil(*clock, ctx, start));
}

TEST(ManualClockTest, EndingTheContextEndsTheWait) {
  auto clock = std::make_shared<ManualClock>();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread sleeper([&] { EXPECT_FALSE(base::SleepUntil(*clock, ctx, clock->Steady() + 1h)); });
  ASSERT_TRUE(clock->WaitForWake(1h));
  ctx->Cancel();
  sleeper.join();
  // A deadline context on the clock ends with its parent too, and by time.
  auto parent = base::Context::WithCancel(base::Context::Background());
  auto timer = base::WithDeadline(*clock, parent, clock->Steady() + 10s);
  clock->Advance(9s);
  EXPECT_FALSE(timer->Done());
  clock->Advance(1s);
  EXPECT_TRUE(timer->Done());
  EXPECT_FALSE(parent->Done());
}

TEST(ManualClockTest, TimersAndWaitsFireInTimeOrder) {
  auto clock = std::make_shared<ManualClock>();
  std::vector<std::string> order;
  auto tick = clock->Every(2s, [&] { order.push_back("tick"); });
  auto once = clock->After(3s, [&] { order.push_back("once"); });
  auto timer = base::WithDeadline(*clock, base::Context::Background(), clock->Steady() + 5s);
  auto reg = timer->OnDone([&] { order.push_back("deadline"); });
  clock->Advance(6s);
  EXPECT_EQ(order, (std::vector<std::string>{"tick", "once", "tick", "deadline", "tick"}));
}

// Waiters come and go on several threads while the test moves time: each
// ends, none early.
TEST(ManualClockTest, ManyWaitersWhileTimeMoves) {
  auto clock = std::make_shared<ManualClock>();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  constexpr int kThreads = 4, kRounds = 200;
  std::atomic<int> early{0}, finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        auto due = clock->Steady() + std::chrono::milliseconds(1 + (i + r) % 7);
        base::SleepUntil(*clock, ctx, due);
        if (clock->Steady() < due) ++early;
        clock->Now();
      }
      ++finished;
    });
  }
  while (finished < kThreads) {
    clock->Advance(1ms);
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(early, 0);
}

}  // namespace
}  // namespace qb::testing
