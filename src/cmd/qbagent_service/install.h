// Registering the service with the Service Control Manager, for the
// machine-wide installer (administrator only):
//   qbagent-service install [-account NAME (-password SECRET | -password-file FILE)]
//   qbagent-service uninstall
#pragma once

#include <string>

#include "base/error.h"

namespace qb::service {

// Secures the folder of `exePath` (SecureProgramDir: refused, registering
// nothing, when someone else owns it or anything in it), then creates the
// service, or brings an existing one up to date (an upgrade):
// this program as its binary, automatic start after the boot's rush
// (delayed), and recovery actions that restart it after a crash but not after
// a stop it reported itself, and the Application log's event source
// "QuillbridgeAgent" with this program's message table. It runs as `account` when one is given;
// else a new service runs as LocalSystem and an existing one keeps its account. `dataDir` is
// created or taken over (SecureDataDir); a given account is then granted "Log on as a service" and
// read and write access to it and all in it. What could not be done is the error, the service then
// being registered.
base::Error Install(const std::string& exePath, const std::string& account,
                    const std::string& password, const std::string& dataDir);

// Stops the service (waiting up to 30 s) and deletes it, and its event
// source (install registers it, with this program's message table). A
// service that is not there is no error.
base::Error Uninstall();

}  // namespace qb::service
