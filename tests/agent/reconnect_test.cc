#include <gtest/gtest.h>

#include "agent/agent.h"

namespace qb::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The waits of quickly failing sessions double from [0.5 s, 1 s) up to the
// 30 s cap; a long session starts the series again.
TEST(ReconnectTest, SeriesOfQuickFailuresThenALongSession) {
  AgentTiming timing;
  struct Bound {
    nanoseconds lo, hi;
  };
  const Bound want[] = {{500ms, 1s}, {1s, 2s},   {2s, 4s},  {4s, 8s},
                        {8s, 16s},   {15s, 30s}, {15s, 30s}};
  for (auto pick : {0, 1}) {  // lowest and highest draw of the random source
    nanoseconds base = timing.firstReconnectDelay;
    for (const auto& b : want) {
      auto step =
          NextReconnect(base, 100ms, timing, [pick](int64_t n) { return pick ? n - 1 : 0; });
      EXPECT_GE(step.wait, b.lo);
      EXPECT_LT(step.wait, b.hi);
      base = step.nextBase;
    }
    EXPECT_EQ(base, nanoseconds(30s));
    auto afterLong = NextReconnect(base, 2min, timing, [](int64_t) { return 0; });
    EXPECT_EQ(afterLong.wait, nanoseconds(500ms));
    EXPECT_EQ(afterLong.nextBase, nanoseconds(2s));
  }
}

TEST(ReconnectTest, ExactlyOneMinuteIsNotALongSession) {
  AgentTiming timing;
  auto step = NextReconnect(8s, 60s, timing, [](int64_t) { return 0; });
  EXPECT_EQ(step.wait, nanoseconds(4s));
}

TEST(PingScheduleTest, AStallSendsOnePingAndKeepsTheGrid) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point due{100s};
  struct Case {
    const char* name;
    nanoseconds late;  // how long after `due` the ping went out
    nanoseconds next;  // when the following ping is due, after `due`
  };
  for (const Case& c : std::initializer_list<Case>{
           {"on time", 0s, 15s},
           {"a little late", 3s, 15s},
           {"late by exactly a period", 15s, 30s},
           {"a ten-minute stall", 10min + 1s, 10min + 15s},
       }) {
    SCOPED_TRACE(c.name);
    auto next = NextPingDue(due, due + c.late, 15s);
    EXPECT_EQ(next - due, c.next);
    // The next ping is in the future: nothing is owed for the stall.
    EXPECT_GT(next, due + c.late);
  }
}

}  // namespace
}  // namespace qb::agent
