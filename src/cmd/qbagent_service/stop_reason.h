// Why the Windows service stopped, and what it tells the Service Control
// Manager, the event log and its log file about it. Kept apart from the
// Win32 calls so that both builds test it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace qb::service {

// The service's name for the Service Control Manager and the event log.
inline constexpr const char* kServiceName = "QuillbridgeAgent";

// Service-specific exit codes (dwServiceSpecificExitCode, reported with
// ERROR_SERVICE_SPECIFIC_ERROR). Every one of them is a stop the service
// cannot heal by starting again, as status 1 is for the Linux unit: the
// recovery actions restart only a process that ended without reporting a
// stop (a crash). Revoked and replaced carry the WebSocket close codes that
// bring them.
inline constexpr uint32_t kExitFailed = 1;        // another failure (the spooler cannot load)
inline constexpr uint32_t kExitNoEnrollment = 2;  // enrollment missing or unreadable
inline constexpr uint32_t kExitReplaced = 4000;   // another agent connected for this device
inline constexpr uint32_t kExitRevoked = 4001;    // device revoked

enum class StopCause {
  kRequested,     // SERVICE_CONTROL_STOP
  kShutdown,      // SERVICE_CONTROL_PRESHUTDOWN or SERVICE_CONTROL_SHUTDOWN
  kNoEnrollment,  // the enrollment could not be loaded
  kFailed,        // the agent could not start, or ended with an error
};

struct Stop {
  uint32_t ExitCode = 0;  // 0: a clean stop
  std::string Reason;     // one line for the event log and the log file
};

// How long the service asks Windows to wait for it at shutdown
// (SERVICE_CONFIG_PRESHUTDOWN_INFO, set by install): the agent's own stop
// (a ledger write has up to 10 s) and the stop's log line and event.
inline constexpr std::chrono::milliseconds kPreshutdownTimeout{25000};

// How long a stop for `cause` may take before the process ends anyway. A
// requested stop: `requested`. At shutdown Windows ends the process when the
// service's preshutdown time (`preshutdown`, as the Manager has it) is over,
// and a SHUTDOWN control (a Windows that sent no PRESHUTDOWN) gets less
// still: the limit leaves a margin for the log line and the event, and never
// exceeds `requested`.
std::chrono::milliseconds StopLimit(StopCause cause, std::chrono::milliseconds requested,
                                    std::chrono::milliseconds preshutdown);

// The stop for `cause`; `err` is the agent's result (or the failure that
// kept it from starting). A revoked or replaced device is recognised from
// `err` whatever the cause.
Stop StopFor(StopCause cause, const base::Error& err);

}  // namespace qb::service
