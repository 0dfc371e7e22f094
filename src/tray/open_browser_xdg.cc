// Opening a URL on desktops that follow freedesktop.org: xdg-open hands it to
// the user's browser.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "tray/tray.h"

extern char** environ;

namespace qb::tray {

void openBrowser(const std::string& url) {
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) return;
  // Reaped in the background so it never lingers as a zombie.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace qb::tray
