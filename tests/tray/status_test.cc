/*
 * Checks the tray's wording and icon choice as pure functions of their inputs: an age, an agent
 * status, an enrolled flag or a release goes in, and the exact text or icon comes out. The clock
 * is passed in, so no case depends on when the test runs.
 */
#include <gtest/gtest.h>

#include "tray/ui.h"

namespace qb::tray {
namespace {

using namespace std::chrono;

const system_clock::time_point kNow = system_clock::time_point(hours(24 * 365 * 56));

// Units are cut off, not rounded: 59.9 seconds is still "just now", and 47h59m gives "1d ago". A
// negative age, a job stamped after now, also reads "just now".
TEST(StatusTest, AgoText) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {milliseconds(59900), "just now"},
      {seconds(-5), "just now"},
      {seconds(0), "just now"},
      {seconds(60), "1m ago"},
      {minutes(59) + seconds(59), "59m ago"},
      {hours(1), "1h ago"},
      {hours(23) + minutes(59), "23h ago"},
      {hours(24), "1d ago"},
      {hours(47) + minutes(59), "1d ago"},
      {hours(24 * 400), "400d ago"},
  };
  for (const auto& c : cases) EXPECT_EQ(agoText(c.d), c.want) << c.d.count();
}

TEST(StatusTest, StatusLines) {
  // Leaving out `last` gives the epoch, which the cases expect to read as "no jobs yet".
  auto status = [](bool connected, int printers, int active,
                   system_clock::time_point last = system_clock::time_point{}) {
    agent::Status s;
    s.Connected = connected;
    s.Printers = printers;
    s.ActiveJobs = active;
    s.LastJob = last;
    return s;
  };
  struct Case {
    agent::Status s;
    bool enrolled;
    const char* line1;
    const char* line2;
  } cases[] = {
      {status(true, 3, 2), false, "Not enrolled", "Use “Enroll this device…” below"},
      {status(true, 1, 0), true, "Connected as host-1", "1 printer · no jobs yet"},
      {status(false, 0, 0), true, "Disconnected — reconnecting", "0 printers · no jobs yet"},
      {status(true, 2, 1), true, "Connected as host-1", "2 printers · printing 1 job"},
      {status(true, 2, 3), true, "Connected as host-1", "2 printers · printing 3 jobs"},
      {status(true, 2, 0, kNow - minutes(5)), true, "Connected as host-1",
       "2 printers · last job 5m ago"},
      {status(false, 1, 0, kNow - hours(30)), true, "Disconnected — reconnecting",
       "1 printer · last job 1d ago"},
      // Active jobs win over the last job's age.
      {status(true, 1, 1, kNow - seconds(10)), true, "Connected as host-1",
       "1 printer · printing 1 job"},
  };
  for (const auto& c : cases) {
    auto [l1, l2] = statusLines(c.s, "host-1", c.enrolled, kNow);
    EXPECT_EQ(l1, c.line1);
    EXPECT_EQ(l2, c.line2);
  }
}

TEST(StatusTest, IconFor) {
  // `offline` never sets Connected, so it relies on the default being false. Its two active jobs
  // show that a lost connection outranks printing.
  agent::Status idle, busy, offline;
  idle.Connected = busy.Connected = true;
  busy.ActiveJobs = 1;
  offline.ActiveJobs = 2;
  EXPECT_EQ(iconFor(busy, true), iconPrinting);
  EXPECT_EQ(iconFor(idle, true), iconConnected);
  EXPECT_EQ(iconFor(offline, true), iconDisconnected);
  // Without enrollment even a connected, printing agent gets the disconnected icon.
  EXPECT_EQ(iconFor(busy, false), iconDisconnected);
  EXPECT_EQ(iconFor(idle, false), iconDisconnected);
}

TEST(StatusTest, UpdateTitle) {
  update::Release rel;
  rel.Version = "v0.2.0";
  EXPECT_EQ(updateTitle("v0.1.10", rel), "Update available (v0.2.0) — download");
  rel.Version = "v0.1.10";
  EXPECT_EQ(updateTitle("v0.1.10", rel), "Up to date (v0.1.10)");
  // A "dev" build is offered no update, though the release has a version number.
  EXPECT_EQ(updateTitle("dev", rel), "Up to date (dev)");
}

}  // namespace
}  // namespace qb::tray
