#include "agent/config.h"
#include "base/file.h"
#include "base/strings.h"
#include "tray/login.h"

namespace qb::tray {

namespace {

// Next to the agent's configuration file.
base::Result<std::string> preferencePath() {
  auto config = agent::DefaultConfigPath();
  if (!config.ok()) return config.error();
  return base::JoinPath(base::DirName(*config), "start-at-login");
}

}  // namespace

bool StartAtLogin() {
  auto path = preferencePath();
  if (!path.ok()) return true;
  auto data = base::ReadFile(*path);
  if (!data.ok()) return true;
  int64_t v = 0;
  if (!base::ParseInt64(base::TrimSpace(*data), &v)) return true;
  return v != 0;
}

base::Error SetStartAtLogin(bool on) {
  auto path = preferencePath();
  if (!path.ok()) return path.error();
  if (base::Error err = base::MkdirAll(base::DirName(*path), 0700)) return err;
  return base::WriteFile(*path, on ? "1\n" : "0\n", 0600);
}

}  // namespace qb::tray
