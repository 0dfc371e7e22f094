// Desktop mode arrives later; its flags already parse, so usage and help
// behave as they will.
#include "build_config.h"
#include "cmd/qbagent/app.h"

namespace qb::cmd {

base::Error cmdTray(const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("tray");
  configFlag(fs);
  fs.String("server", build::kAPIBaseURL, "Quillbridge API base URL (used for enrollment)");
  fs.Bool("autostart", false, "launched at login; exit quietly if Start at login is off");
  fs.String("update-url", build::kUpdateURL,
            "version sidecar for the update check; empty hides the menu item");
  if (base::Error err = parseFlags(fs, args, io)) return err;
  return base::Error::New("tray is not available in this build yet");
}

}  // namespace qb::cmd
