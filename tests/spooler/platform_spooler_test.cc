#include <gtest/gtest.h>

#include "spooler/spooler.h"

#ifdef QB_HAVE_CUPS
#include "spooler/cups/spooler_cups.h"
#endif

namespace qb::spooler {
namespace {

#ifndef _WIN32
// Built with libcups, the platform's spooler is the CUPS one; without it there
// is none, and the commands stop with this error.
TEST(NewPlatformSpoolerTest, CupsWhereBuiltInElseAClearError) {
  auto s = NewPlatformSpooler(nullptr);
#ifdef QB_HAVE_CUPS
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_NE(dynamic_cast<cups::CupsSpooler*>(s->get()), nullptr);
#else
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "no print system adapter for this platform (built without libcups)");
#endif
}
#endif

}  // namespace
}  // namespace qb::spooler
