// Start at login on freedesktop.org desktops (GNOME, KDE Plasma, Xfce and
// others): at login the session starts every entry of the user's autostart
// folder, so "on" is this program's entry there and "off" is no entry. The
// user's last choice is kept beside the agent's configuration, so that the
// default is applied once and a removed entry stays removed.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

#include "agent/config.h"
#include "base/file.h"
#include "base/strings.h"
#include "base/user_dirs.h"
#include "base/utf.h"
#include "tray/login.h"

namespace qb::tray {

namespace {

using base::Error;

constexpr char kEntryName[] = "qbagent.desktop";

base::Result<std::string> autostartEntryPath() {
  auto config = base::UserConfigDir();
  if (!config.ok()) return config.error();
  return base::JoinPath(base::JoinPath(*config, "autostart"), kEntryName);
}

// Next to the agent's configuration file.
base::Result<std::string> choicePath() {
  auto config = agent::DefaultConfigPath();
  if (!config.ok()) return config.error();
  return base::JoinPath(base::DirName(*config), "start-at-login");
}

// This program's absolute path, so that the entry starts the program the user
// started, wherever it lives. "qbagent" (found on the PATH at login) when the
// path cannot be read or cannot be written into a desktop entry.
std::string programPath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(buf)) return "qbagent";
  std::string path(buf, static_cast<size_t>(n));
  // The program was replaced (a package upgrade) while it ran: the path now
  // names the new one.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return "qbagent";
  }
  if (!base::ToUTF16(path).ok()) return "qbagent";
  return path;
}

// A value of a desktop entry's string type: backslashes doubled.
std::string entryString(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One argument of the Exec key: quoted when it holds a character the key
// reserves (inside the quotes ", `, $ and \ take a backslash), a literal %
// doubled, and the whole escaped as any string value.
std::string execArgument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (arg.find_first_of(kReserved) == std::string_view::npos) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  for (char c : entryString(quoted)) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string entryText() {
  std::string program = programPath();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillbridge Agent\n"
         "Comment=Print the jobs of the Quillbridge cloud print service\n"
         "Exec=" +
         execArgument(program) +
         " tray -autostart\n"
         // Once the program is gone (the package removed), the session skips
         // the entry instead of failing to start it at every login.
         "TryExec=" +
         entryString(program) +
         "\n"
         "Icon=qbagent\n"
         "Terminal=false\n";
}

// Whether the desktop's own session settings turned the entry off (they
// keep the file and mark it instead of removing it).
bool turnedOffBySession(std::string_view text) {
  bool mainGroup = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      mainGroup = line == "[Desktop Entry]";
      continue;
    }
    size_t eq = line.find('=');
    if (!mainGroup || eq == std::string_view::npos) continue;
    std::string_view key = base::TrimSpace(line.substr(0, eq));
    std::string_view value = base::TrimSpace(line.substr(eq + 1));
    if ((key == "Hidden" && value == "true") ||
        (key == "X-GNOME-Autostart-enabled" && value == "false")) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool StartAtLogin() {
  auto entry = autostartEntryPath();
  if (!entry.ok()) return false;
  if (auto text = base::ReadFile(*entry); text.ok()) return !turnedOffBySession(*text);
  // No entry, and a choice made: the user's (or the desktop's) removal stands.
  auto choice = choicePath();
  if (!choice.ok() || base::FileSize(*choice)) return false;
  // Never chosen: the default is on, written when a tray first asks, so that
  // users who never start the tray get none at login.
  return !SetStartAtLogin(true);
}

base::Error SetStartAtLogin(bool on) {
  auto entry = autostartEntryPath();
  if (!entry.ok()) return entry.error();
  auto choice = choicePath();
  if (!choice.ok()) return choice.error();
  // The choice first: when the entry then cannot change, the error leaves the
  // menu's check showing the entry as it is.
  if (Error err = base::MkdirAll(base::DirName(*choice), 0700)) return err;
  if (Error err = base::WriteFile(*choice, on ? "1\n" : "0\n", 0600)) return err;
  if (!on) {
    Error err = base::RemoveFile(*entry);
    if (auto* sys = err.As<base::SysErrorDetail>(); sys && sys->code == ENOENT) return Error();
    return err;
  }
  if (Error err = base::MkdirAll(base::DirName(*entry), 0700)) return err;
  return base::WriteFileAtomically(*entry, entryText(), 0644);
}

}  // namespace qb::tray
