#include "agent/staging_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qb::agent {
namespace {

// Downloads past the bound wait and start as documents leave; a printer with
// nothing staged always gets one through, so a stuck printer's documents
// cannot hold back another printer.
TEST(StagingGateTest, DownloadsWaitPastTheBoundAndEachPrinterKeepsOne) {
  int64_t limit = 100;
  StagingGate gate([&] { return limit; }, 1000);
  std::vector<std::string> started;
  auto enter = [&](const std::string& printer, const std::string& name) {
    gate.Enter(printer, [&started, name] { started.push_back(name); });
  };

  enter("stuck", "s1");
  gate.Adjust(60);
  enter("stuck", "s2");
  gate.Adjust(60);  // 120 staged: over the bound
  enter("stuck", "s3");
  enter("stuck", "s4");
  enter("healthy", "h1");  // nothing of its printer staged: passes
  enter("healthy", "h2");  // waits behind the bound
  EXPECT_EQ(started, (std::vector<std::string>{"s1", "s2", "h1"}));
  EXPECT_EQ(gate.Waiting(), 3u);

  // h1's document leaves without having written anything: h2 may start as
  // its printer's one document, the stuck printer's still wait.
  gate.Leave("healthy", 0);
  EXPECT_EQ(started.back(), "h2");
  EXPECT_EQ(gate.Waiting(), 2u);

  // Under the bound again, the waiting start in order.
  gate.Leave("stuck", 60);
  gate.Leave("stuck", 60);
  EXPECT_EQ(started, (std::vector<std::string>{"s1", "s2", "h1", "h2", "s3", "s4"}));
  EXPECT_EQ(gate.Staged(), 0);

  // A bound that shrinks (a disk filling up) holds new downloads back too.
  gate.Adjust(10);
  limit = 5;
  enter("healthy", "h3");
  EXPECT_EQ(gate.Waiting(), 1u);
  gate.Stop();
  EXPECT_EQ(gate.Waiting(), 0u);
}

// Small documents are bounded by their number: each holds a descriptor.
TEST(StagingGateTest, DocumentsAreBoundedInNumberToo) {
  StagingGate gate([] { return int64_t{1} << 40; }, 2);
  int started = 0;
  for (int i = 0; i < 4; ++i) gate.Enter("P", [&] { ++started; });
  gate.Enter("Q", [&] { ++started; });  // another printer's first passes
  EXPECT_EQ(started, 3);
  gate.Leave("P", 0);
  EXPECT_EQ(started, 3) << "still two staged";
  gate.Leave("Q", 0);
  EXPECT_EQ(started, 4);
  gate.Leave("P", 0);
  EXPECT_EQ(started, 5);
}

// A burst admitted before any of its downloads wrote a byte is bounded by
// what each may write; a download that ends under its reservation gives the
// rest back at once.
TEST(StagingGateTest, ReservationsBoundABurstBeforeAnyByteLands) {
  StagingGate gate([] { return int64_t{250}; }, 1000);
  int started = 0;
  for (int i = 0; i < 10; ++i) gate.Enter("P", 50, [&] { ++started; });
  EXPECT_EQ(started, 5) << "five reservations of 50 fill 250";
  EXPECT_EQ(gate.Staged(), 250);
  gate.Enter("Q", 50, [&] { ++started; });
  EXPECT_EQ(started, 6) << "another printer's first still passes";

  gate.Adjust(-50);  // Q's download ended empty: back at the bound
  gate.Adjust(-40);  // one of P's ended with 10 bytes: 210, no room for 50
  EXPECT_EQ(started, 6);
  gate.Adjust(-50);  // another ended empty: 160, room for one more
  EXPECT_EQ(started, 7);
  EXPECT_EQ(gate.Staged(), 210);
  // A download that writes past its reservation counts for what it wrote.
  gate.Adjust(+100);
  EXPECT_EQ(gate.Staged(), 310);
}

// Starts that make room again at once (jobs that fail before they write)
// run one after another, not inside each other: a long queue does not
// grow the stack.
TEST(StagingGateTest, StartsThatLeaveAtOnceRunInALoop) {
  StagingGate gate([] { return int64_t{1} << 40; }, 1);
  constexpr int kWaiting = 1000;
  int ran = 0;
  int depth = 0, deepest = 0;
  gate.Enter("P", [] {});
  for (int i = 0; i < kWaiting; ++i) {
    gate.Enter("P", [&] {
      ++ran;
      ++depth;
      deepest = std::max(deepest, depth);
      gate.Leave("P", 0);
      --depth;
    });
  }
  EXPECT_EQ(gate.Waiting(), static_cast<size_t>(kWaiting));
  gate.Leave("P", 0);
  EXPECT_EQ(ran, kWaiting);
  EXPECT_EQ(deepest, 1);
  EXPECT_EQ(gate.Waiting(), 0u);
}

}  // namespace
}  // namespace qb::agent
