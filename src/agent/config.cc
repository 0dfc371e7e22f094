/*
 * Loads and saves the enrollment record as JSON. LoadConfig and EncodeConfig each spell out the
 * same three keys, so a key renamed in one and not the other makes a saved enrollment fail to
 * load.
 */
#include "agent/config.h"

#include "base/file.h"
#include "base/json.h"
#include "base/user_dirs.h"

namespace qb::agent {

using base::Error;
using base::Json;

base::Result<std::string> DefaultConfigPath() {
  auto dir = base::UserConfigDir();
  if (!dir.ok()) return Error::Wrap("resolve user config dir", dir.error());
  return base::JoinPath(base::JoinPath(*dir, "quillbridge"), "agent.json");
}

base::Result<Config> LoadConfig(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) return data.error();
  auto parsed = base::ParseJSON(*data);
  if (!parsed.ok()) return Error::Wrap("parse " + path, parsed.error());
  Config c;
  Error err = base::DecodeObject(*parsed, "Config",
                                 {{"server_url", base::Into(&c.ServerURL)},
                                  {"device_token", base::Into(&c.DeviceToken)},
                                  {"device_id", base::Into(&c.DeviceID)}});
  if (err) return Error::Wrap("parse " + path, err);
  // A record that decodes can still be unusable, so both values must be non-empty here; an empty
  // device_id passes.
  if (c.ServerURL.empty() || c.DeviceToken.empty()) {
    return Error::New(path + " is missing server_url or device_token; re-enroll");
  }
  return c;
}

std::string EncodeConfig(const Config& config) {
  Json j = Json::object();
  j["server_url"] = config.ServerURL;
  j["device_token"] = config.DeviceToken;
  j["device_id"] = config.DeviceID;
  return base::EncodeJSON(j, 2) + "\n";
}

// The folder comes first because the file is written inside it. The record is not checked: one
// with an empty token is saved, and LoadConfig then rejects it.
Error SaveConfig(const std::string& path, const Config& config) {
  if (Error err = base::MkdirAll(base::DirName(path), 0700)) return err;
  // In one step: a crash or a full disk mid-write must not lose the
  // enrollment that was there.
  return base::WriteFileAtomically(path, EncodeConfig(config), 0600);
}

}  // namespace qb::agent
