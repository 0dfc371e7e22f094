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

}  // namespace
}  // namespace qb::service
