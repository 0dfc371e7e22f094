// The enrollment page's address handed to the browser through a file.
//
// The address carries the page's secret path. A program's command line is
// public on Linux (/proc/<pid>/cmdline is readable by every user of the
// machine), so the address must not be an argument of xdg-open or of the
// browser it starts; a file in a folder only the user can enter keeps it to
// the user. The browser is given the file's file:// URL, and the file sends
// it on to the address at once.
//
// Windows keeps a process's command line from other users, but the same file
// is used there too: one way of opening the page on every platform.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace qb::tray {

class RedirectFile {
 public:
  // Writes a small HTML page that replaces itself with `target` (a script,
  // with a meta refresh and a link as fallbacks) into a new folder that only
  // the user can enter: on POSIX a mkdtemp folder (mode 0700) under
  // $XDG_RUNTIME_DIR, or under the temporary folder when that is unset or
  // unusable, and the file has mode 0600; on Windows a new folder in the
  // user's temporary folder, which is the user's alone. Fails with
  // "redirect file: <cause>" and leaves nothing behind.
  static base::Result<std::unique_ptr<RedirectFile>> Create(const std::string& target);
  // Removes the file and its folder. A removal that fails is left as it is:
  // the folder is the user's own and holds only an address that has closed.
  ~RedirectFile();
  RedirectFile(const RedirectFile&) = delete;
  RedirectFile& operator=(const RedirectFile&) = delete;

  const std::string& Path() const { return path_; }
  // The file:// URL of Path(), for the browser.
  std::string URL() const;

 private:
  RedirectFile(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}

  std::string dir_;
  std::string path_;
};

// The redirecting page itself.
std::string redirectPage(const std::string& target);

// The file:// URL of an absolute path: "/run/a b" gives "file:///run/a%20b",
// "C:\Temp\a" gives "file:///C:/Temp/a", "\\host\share\a" gives
// "file://host/share/a".
std::string fileURL(const std::string& path);

// The platform's part: a new, empty folder that only the user can enter, and
// its removal once it is empty again.
base::Result<std::string> makePrivateDir();
void removePrivateDir(const std::string& dir);

}  // namespace qb::tray
