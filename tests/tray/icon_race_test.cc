// First requests for the icon sets from several threads at once: one drawing,
// one map for everybody. Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tray/fake_tray.h"
#include "tray/icon.h"

namespace qb::tray {
namespace {

TEST(IconRaceTest, ConcurrentFirstUseSharesOneSet) {
  testing::FakeTray trays[4];
  std::vector<const std::map<iconState, Canvas>*> seen(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      setTrayIcon(trays[i], static_cast<iconState>(i % 3));
      seen[i] = &trayIcons();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(trays[i].Snapshot().icon, trayIcons().at(static_cast<iconState>(i % 3)));
  }
}

}  // namespace
}  // namespace qb::tray
