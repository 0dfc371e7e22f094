#include <windows.h>

#include "base/file.h"
#include "base/win_strings.h"
#include "tray/enroll.h"
#include "tray/redirect_file.h"

namespace qb::tray {

base::Result<std::string> makePrivateDir() {
  // The user's temporary folder lies in the profile, whose access list is
  // the user's (and the system's and administrators'); a folder made in it
  // inherits that list.
  std::string parent = base::TempDir();
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char raw[8];
    if (base::Error err = cryptoRandom(raw, sizeof(raw))) return err;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "qbagent-";
    for (unsigned char b : raw) {
      name += kHex[b >> 4];
      name += kHex[b & 15];
    }
    std::string dir = base::JoinPath(parent, name);
    auto wide = base::ToWide(dir);
    if (!wide.ok()) return base::Error::Wrap("mkdir " + dir, wide.error());
    if (CreateDirectoryW(wide->c_str(), nullptr)) return dir;
    DWORD e = GetLastError();
    if (e != ERROR_ALREADY_EXISTS) return base::WinError("mkdir " + dir, e);
  }
  return base::Error::New("mkdir " + base::JoinPath(parent, "qbagent-*") +
                          ": too many existing folders");
}

void removePrivateDir(const std::string& dir) {
  if (auto wide = base::ToWide(dir); wide.ok()) RemoveDirectoryW(wide->c_str());
}

}  // namespace qb::tray
