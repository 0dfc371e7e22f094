#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "tray/redirect_file.h"

namespace qb::tray {

base::Result<std::string> makePrivateDir() {
  // The runtime folder is the user's own (0700) and emptied at log-out; the
  // temporary folder is shared, and mkdtemp's folder is 0700 in either.
  std::vector<std::string> parents;
  auto runtime = base::Getenv("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && (*runtime)[0] == '/') parents.push_back(*runtime);
  parents.push_back(base::TempDir());
  base::Error last;
  for (const auto& parent : parents) {
    std::string dir = base::JoinPath(parent, "qbagent-XXXXXX");
    if (::mkdtemp(dir.data())) return dir;
    last = base::Error::FromErrno("mkdtemp " + dir, errno);
  }
  return last;
}

void removePrivateDir(const std::string& dir) {
  ::rmdir(dir.c_str());
}

}  // namespace qb::tray
