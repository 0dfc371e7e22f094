// The enrollment result kept in one small per-user JSON file.
//
// The machine counts as enrolled exactly when LoadConfig succeeds: a readable,
// well-formed file with a non-empty server_url and device_token.
#pragma once

#include <string>

#include "base/error.h"

namespace qb::agent {

struct Config {
  std::string ServerURL;    // as typed at enrollment; trailing "/" kept
  std::string DeviceToken;  // bearer token for REST and WebSocket
  std::string DeviceID;     // display and logging only; may be empty
};

// "<user config dir>/quillbridge/agent.json": %AppData% on Windows, else
// $XDG_CONFIG_HOME or ~/.config. Fails with "resolve user config dir: "
// followed by the reason.
base::Result<std::string> DefaultConfigPath();

// Reads and validates the file. A missing or unreadable file returns the file
// system's error; bad JSON "parse <path>: <cause>"; an incomplete record
// "<path> is missing server_url or device_token; re-enroll".
base::Result<Config> LoadConfig(const std::string& path);

// Writes the record as an indented JSON object (folder 0700 when created,
// file 0600 whatever it was before; on Windows a user-only ACL), replacing an
// existing file in one step: a failure leaves the old one whole.
base::Error SaveConfig(const std::string& path, const Config& config);

// The exact bytes SaveConfig writes.
std::string EncodeConfig(const Config& config);

}  // namespace qb::agent
