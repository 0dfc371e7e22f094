/*
 * Tests the logger purely through its output: a capturing sink stores each write as one string,
 * and the tests compare those strings with whole expected lines. The time pair is cut off before
 * comparing, except where the clock is fixed and the line is matched by pattern. The last test
 * logs from several threads through derived loggers that end in the same sink.
 */
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace qb::base {
namespace {

using namespace std::chrono_literals;

// The sink captures this object's address, so a Captured has to outlive the loggers that write to
// it; each test declares it first, which makes it the last to be destroyed.
struct Captured {
  std::mutex mu;
  std::vector<std::string> writes;
  Logger::Sink sink() {
    return [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(mu);
      writes.emplace_back(s);
    };
  }
};

// Everything after the time pair, which depends on the machine's time zone.
std::string afterTime(const std::string& line) {
  // A line without a space would come back whole: find gives npos, and npos + 1 wraps to 0.
  auto space = line.find(' ');
  return line.substr(space + 1);
}

TEST(LoggerTest, LineFormatAndAttributeOrder) {
  Captured out;
  auto logger = Logger::New(out.sink());
  auto job = logger->With({{"job_id", "j-1"}, {"printer", "Label Printer"}, {"format", "raw"}});
  job->Info("job: content fetched", {{"bytes", 1024}});
  logger->Warn("connection lost", {{"error", Error::New("read: connection reset")}});
  logger->Info("pdf path: renderer init done", {{"took", 1500ms}, {"error", Error()}});
  logger->Info("x", {{"empty", ""},
                     {"eq", "a=b"},
                     {"quote", "say \"hi\""},
                     {"ok", true},
                     {"neg", -3},
                     {"long", 180s}});

  ASSERT_EQ(out.writes.size(), 4u);
  // Attributes bound by With come before those of the call, both in the order given.
  EXPECT_EQ(afterTime(out.writes[0]),
            "level=INFO msg=\"job: content fetched\" job_id=j-1 printer=\"Label Printer\" "
            "format=raw bytes=1024\n");
  EXPECT_EQ(afterTime(out.writes[1]),
            "level=WARN msg=\"connection lost\" error=\"read: connection reset\"\n");
  EXPECT_EQ(afterTime(out.writes[2]),
            "level=INFO msg=\"pdf path: renderer init done\" took=1.5s error=<nil>\n");
  EXPECT_EQ(afterTime(out.writes[3]),
            "level=INFO msg=x empty=\"\" eq=\"a=b\" quote=\"say \\\"hi\\\"\" ok=true neg=-3 "
            "long=3m0s\n");
}

TEST(LoggerTest, TimeIsRfc3339WithMillisecondsAndOffset) {
  Captured out;
  auto logger = Logger::New(out.sink());
  logger->SetClockForTesting([] {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1781596800120));
  });
  logger->Info("starting");
  ASSERT_EQ(out.writes.size(), 1u);
  // The fixed clock ends in 120 ms, hence the literal .120; the other digits and the offset vary
  // with the time zone and are matched by shape.
  std::regex form(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.120(Z|[+-]\d\d:\d\d) level=INFO msg=starting\n$)");
  EXPECT_TRUE(std::regex_match(out.writes[0], form)) << out.writes[0];
}

TEST(LoggerTest, DebugIsDroppedAtInfo) {
  Captured out;
  auto logger = Logger::New(out.sink());
  logger->Debug("ignoring unknown message", {{"type", "x"}});
  EXPECT_TRUE(out.writes.empty());
}

TEST(LoggerTest, ConcurrentRecordsNeverInterleave) {
  Captured out;
  auto logger = Logger::New(out.sink());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto derived = logger->With({{"task", t}});
      for (int i = 0; i < 200; ++i) derived->Info("tick", {{"i", i}});
    });
  }
  // The vector is read below without its mutex, which is sound only once the writers have ended.
  for (auto& th : threads) th.join();
  // 8 threads times 200 records: a record split over two sink calls would raise this count.
  ASSERT_EQ(out.writes.size(), 1600u);
  std::regex line(R"(^time=\S+ level=INFO msg=tick task=\d i=\d+\n$)");
  for (const auto& w : out.writes) ASSERT_TRUE(std::regex_match(w, line)) << w;
}

}  // namespace
}  // namespace qb::base
