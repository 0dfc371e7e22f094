/*
 * Exercises a bounded channel of ints whose sends return false when it is full or closed and whose
 * receives give a value or nullopt. A cancelled context, a close and a passed time limit all end a
 * receive with nullopt; the timedOut flag tells the last from a cancel. Helper threads capture
 * locals by reference, so they are joined before those locals go away.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/chan_take.h"

namespace qb::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, TrySendNeverWaitsAndDropsWhenFull) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  // Capacity 2 is used up, so 3 is refused and the reads below yield 1, 2 and then nothing.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(Context::Background()), 1);
  EXPECT_EQ(testing::TakeQueued(ch), 2);
  EXPECT_EQ(testing::TakeQueued(ch), std::nullopt);
}

TEST(ChanTest, ReceiveEndsWithContextOrClose) {
  Chan<int> ch(1);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx->Cancel();
  });
  EXPECT_EQ(ch.Receive(ctx), std::nullopt);
  t.join();

  Chan<int> closing(1);
  std::thread c([&] {
    std::this_thread::sleep_for(10ms);
    closing.Close();
  });
  EXPECT_EQ(closing.Receive(Context::Background()), std::nullopt);
  c.join();
  EXPECT_FALSE(closing.TrySend(1));
}

TEST(ChanTest, ReceiveUntilTellsTheTimeFromAValueAndAnEnd) {
  Chan<int> ch(2);
  bool timedOut = false;
  auto past = Context::Clock::now() - 1s;
  EXPECT_EQ(ch.ReceiveUntil(Context::Background(), past, &timedOut), std::nullopt);
  EXPECT_TRUE(timedOut);

  // A queued value wins over a time already passed.
  ASSERT_TRUE(ch.TrySend(7));
  EXPECT_EQ(ch.ReceiveUntil(Context::Background(), past, &timedOut), 7);
  // The first call left the flag true, so false here shows that a successful receive writes it
  // too.
  EXPECT_FALSE(timedOut);

  // A value sent while it waits.
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    ch.TrySend(8);
  });
  EXPECT_EQ(ch.ReceiveUntil(Context::Background(), Context::Clock::now() + 60s, &timedOut), 8);
  EXPECT_FALSE(timedOut);
  sender.join();

  // The context ending is no time-out.
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    ctx->Cancel();
  });
  EXPECT_EQ(ch.ReceiveUntil(ctx, Context::Clock::now() + 60s, &timedOut), std::nullopt);
  EXPECT_FALSE(timedOut);
  canceller.join();
}

TEST(ChanTest, ManyProducersOneConsumerLoseNothingAccepted) {
  Chan<int> ch(32);
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // Producer 3 sends 30000 to 31999, so the ranges do not overlap and a failed insert means a
      // value delivered twice.
      for (int i = 0; i < 2000; ++i) {
        while (!ch.TrySend(p * 10000 + i)) std::this_thread::yield();
        accepted++;
      }
    });
  }
  std::set<int> got;
  while (got.size() < 8000) {
    auto v = ch.Receive(Context::Background());
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(got.insert(*v).second);
  }
  // A producer counts after its send, so the last value can arrive before its count does; the join
  // comes before the load.
  for (auto& t : producers) t.join();
  EXPECT_EQ(accepted.load(), 8000);
}

}  // namespace
}  // namespace qb::base
