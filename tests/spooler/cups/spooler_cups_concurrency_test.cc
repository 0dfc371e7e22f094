// Concurrent use of one CupsSpooler against a private cupsd, for the
// ThreadSanitizer build.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "spooler/cups/cups_spooler_fixture.h"

namespace qb::spooler::cups {
namespace {

// One thread lists printers in a loop while four workers share the same spooler, each submitting
// three jobs and waiting for them to finish.
TEST_F(CupsSpoolerTest, StressConcurrentSubmissionsStatusAndListing) {
  constexpr int kThreads = 4, kJobsEach = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> listings{0};
  std::thread lister([&] {
    while (!stop) {
      auto p = spooler_.ListPrinters(base::Context::Background());
      EXPECT_TRUE(p.ok() && p->size() >= 4u);
      ++listings;
    }
  });
  std::vector<std::string> docs(kThreads * kJobsEach);
  std::vector<std::string> paths(docs.size());
  // Staged before any worker starts, because stage() increments the plain int staged_; for the
  // same reason the workers call Submit directly, not submit().
  for (size_t i = 0; i < docs.size(); ++i) {
    docs[i] = "stress " + std::to_string(i) + " " + nonce();
    paths[i] = stage(docs[i]);
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int j = 0; j < kJobsEach; ++j) {
        // Gives each worker its own slots: worker 2, job 1 takes 2 * 3 + 1 = 7 of 0 to 11.
        size_t i = static_cast<size_t>(t * kJobsEach + j);
        SubmitRequest req{"qb-raw", "stress", 1, "raw", std::nullopt, paths[i]};
        auto handle = spooler_.Submit(base::Context::Background(), req);
        // A failure here leaves only this lambda, so the worker skips its remaining jobs.
        ASSERT_TRUE(handle.ok()) << handle.error().Message();
        EXPECT_EQ(waitFor(*handle, SpoolStatus::kDone), SpoolStatus::kDone);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after the workers have finished, so listings overlap their calls; without it the join
  // below would never return.
  stop = true;
  lister.join();
  EXPECT_GT(listings.load(), 0);
  for (const auto& doc : docs) {
    EXPECT_TRUE(waitForSink("raw", [&](const std::string& job) { return job == doc; })) << doc;
  }
}

}  // namespace
}  // namespace qb::spooler::cups
