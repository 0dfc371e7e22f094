// A CUPS server that holds as many jobs as its MaxJobs allows refuses the
// next one, and the refusal says so. A test process of its own: its private
// cupsd is started with a limit of two jobs.
#include <cstdlib>

#include "spooler/cups/cups_spooler_fixture.h"

namespace qb::spooler::cups {
namespace {

class CupsLimitTest : public CupsSpoolerTest {
 protected:
  void SetUp() override {
    setenv("QB_CUPS_MAX_JOBS", "2", 1);
    CupsSpoolerTest::SetUp();
  }
};

TEST_F(CupsLimitTest, AServerAtItsJobLimitRefusesTheNextJobSayingSo) {
  auto ctx = base::Context::Background();
  auto first = submit("qb-hold", "raw", "held " + nonce());
  auto second = submit("qb-hold", "raw", "held " + nonce());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  auto third = submit("qb-raw", "raw", "refused " + nonce());
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().Message(),
            "create CUPS job on \"qb-raw\": the print server holds as many jobs as it allows "
            "(MaxJobs in cupsd.conf): Too many active jobs.");
  // Room again once one goes (the server may purge a cancelled job at once
  // to make that room).
  EXPECT_FALSE(spooler_.Cancel(ctx, *first));
  auto fourth = submit("qb-raw", "raw", "accepted " + nonce());
  EXPECT_TRUE(fourth.ok()) << fourth.error().Message();
  EXPECT_FALSE(spooler_.Cancel(ctx, *second));
}

}  // namespace
}  // namespace qb::spooler::cups
