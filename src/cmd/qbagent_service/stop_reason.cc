/*
 * Turns the cause and error of a service stop into an exit code with one log line, and bounds how
 * long the stop may take.
 */
#include "cmd/qbagent_service/stop_reason.h"

#include <algorithm>

#include "agent/agent.h"

namespace qb::service {

Stop StopFor(StopCause cause, const base::Error& err) {
  // Tested before the cause, so a device revoked during a shutdown still exits with 4001, not 0.
  if (err.Is(agent::ErrDeviceRevoked)) return {kExitRevoked, "stopped: " + err.Message()};
  if (err.Is(agent::ErrReplaced)) return {kExitReplaced, "stopped: " + err.Message()};
  switch (cause) {
    case StopCause::kNoEnrollment:
      return {kExitNoEnrollment,
              "stopped: no usable enrollment (enroll with 'qbagent enroll -config <file>' as an "
              "administrator): " +
                  err.Message()};
    case StopCause::kFailed:
      return {kExitFailed, "stopped: " + (err ? err.Message() : std::string("unknown failure"))};
    case StopCause::kShutdown:
      return {0, "stopped: the system is shutting down"};
    case StopCause::kRequested:
      break;
  }
  return {0, "stopped: a stop was requested"};
}

std::chrono::milliseconds StopLimit(StopCause cause, std::chrono::milliseconds requested,
                                    std::chrono::milliseconds preshutdown) {
  using std::chrono::milliseconds;
  if (cause != StopCause::kShutdown) return requested;
  // What the log line and the event need once the limit is reached.
  constexpr milliseconds kMargin{5000};
  // Below this the agent could not even end its session cleanly.
  constexpr milliseconds kFloor{3000};
  // With 25000 ms of preshutdown time the limit is 20000, or `requested` if that is less; 4000
  // would give -1000 and is raised to 3000. std::clamp needs `requested` to be at least kFloor.
  return std::clamp(preshutdown - kMargin, kFloor, requested);
}

}  // namespace qb::service
