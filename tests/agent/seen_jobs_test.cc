/*
 * Fills one set with 100000 distinct IDs to check exact membership, the refusal of a repeat and
 * the memory used per ID.
 */
#include "agent/seen_jobs.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::agent {

TEST(SeenJobsTest, RemembersEveryIdAtAFewBytesEach) {
  SeenJobs seen;
  EXPECT_FALSE(seen.Contains("job-0"));
  constexpr int kJobs = 100000;
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(seen.Insert("job-" + std::to_string(i))) << i;
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(seen.Contains("job-" + std::to_string(i))) << i;
  EXPECT_FALSE(seen.Insert("job-77"));
  EXPECT_FALSE(seen.Contains("job-" + std::to_string(kJobs)));
  EXPECT_TRUE(seen.Insert(""));  // any text is an ID, the empty one included
  // The refused repeat of `job-77` adds nothing; the empty ID is the one extra.
  EXPECT_EQ(seen.Size(), size_t(kJobs) + 1);
  EXPECT_LE(seen.BytesForTesting() / seen.Size(), 32u);
}

}  // namespace qb::agent
