// What the Windows service reports when it stops: the exit code decides
// whether the Service Control Manager's recovery actions start it again.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "cmd/qbagent_service/stop_reason.h"

namespace qb::service {
namespace {

TEST(ServiceStopTest, ExitCodeForEachCause) {
  const base::Error missing = base::Error::New("open C:\\ProgramData\\Quillbridge\\agent.json");
  struct Case {
    StopCause cause;
    base::Error err;
    uint32_t wantCode;
    std::string wantInReason;
  } cases[] = {
      {StopCause::kRequested, base::Error(), 0, "a stop was requested"},
      {StopCause::kShutdown, base::Error(), 0, "shutting down"},
      // Revoked and replaced arrive wrapped or not, also after a stop was asked for.
      {StopCause::kFailed, agent::ErrDeviceRevoked, kExitRevoked, "revoked"},
      {StopCause::kRequested, base::Error::Wrap("session", agent::ErrDeviceRevoked), kExitRevoked,
       "revoked"},
      {StopCause::kFailed, agent::ErrReplaced, kExitReplaced, "another agent connected"},
      {StopCause::kNoEnrollment, missing, kExitNoEnrollment, "agent.json"},
      {StopCause::kFailed, base::Error::New("load winspool"), kExitFailed, "load winspool"},
  };
  for (const auto& c : cases) {
    Stop got = StopFor(c.cause, c.err);
    EXPECT_EQ(got.ExitCode, c.wantCode) << got.Reason;
    EXPECT_NE(got.Reason.find(c.wantInReason), std::string::npos) << got.Reason;
  }
}

// Windows ends a service that outlasts its preshutdown time: the limit ends
// the agent first, leaving time for the stop's log line and event.
TEST(ServiceStopTest, AtShutdownTheStopEndsWithinWhatWindowsWaits) {
  using std::chrono::milliseconds;
  const milliseconds requested{20000};
  struct Case {
    StopCause cause;
    milliseconds preshutdown;
    milliseconds want;
  } cases[] = {
      {StopCause::kRequested, milliseconds(10000), requested},
      {StopCause::kShutdown, kPreshutdownTimeout, milliseconds(20000)},
      {StopCause::kShutdown, milliseconds(10000), milliseconds(5000)},  // Windows' default
      {StopCause::kShutdown, milliseconds(180000), requested},          // older Windows' default
      {StopCause::kShutdown, milliseconds(0), milliseconds(3000)},      // unknown
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StopLimit(c.cause, requested, c.preshutdown), c.want)
        << static_cast<int>(c.cause) << " " << c.preshutdown.count();
  }
}

}  // namespace
}  // namespace qb::service
