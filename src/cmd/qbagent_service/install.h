// Registering the service with the Service Control Manager, for the
// machine-wide installer (administrator only):
//   qbagent-service install [-account NAME -password SECRET]
//   qbagent-service uninstall
#pragma once

#include <string>

#include "base/error.h"

namespace qb::service {

// Creates the service, or brings an existing one up to date (an upgrade):
// this program as its binary, automatic start after the boot's rush
// (delayed), LocalSystem unless `account` is given, and recovery actions
// that restart it after a crash but not after a stop it reported itself.
base::Error Install(const std::string& exePath, const std::string& account,
                    const std::string& password);

// Stops the service (waiting up to 30 s) and deletes it. A service that is
// not there is no error.
base::Error Uninstall();

}  // namespace qb::service
