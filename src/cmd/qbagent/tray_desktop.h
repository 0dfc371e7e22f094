// The pieces of the tray command: its log file, the one-tray-per-user
// guard and the assembly of the tray from the flags.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "cmd/qbagent/app.h"
#include "spooler/spooler.h"
#include "tray/ui.h"

namespace qb::cmd {

// Log files larger than this are deleted at start (no backup is kept).
inline constexpr int64_t kMaxLogBytes = 10485760;

// One output stream of the log.
using LogStream = std::function<base::Error(std::string_view)>;

// Writes the same bytes to every stream in order and ignores their
// failures: a missing console never stops the file, nor a full disk the
// console.
class bestEffortWriter {
 public:
  explicit bestEffortWriter(std::vector<LogStream> streams) : streams_(std::move(streams)) {}
  // Always the full length.
  size_t Write(std::string_view bytes) const;

 private:
  std::vector<LogStream> streams_;
};

// A log file open for appending; closed by Close or when destroyed. Writes
// after Close fail.
class LogFile {
 public:
  virtual ~LogFile() = default;
  virtual base::Error Write(std::string_view bytes) = 0;
  virtual void Close() = 0;
};

// Opens "<cache folder>/Quillbridge/agent.log" for appending (folder 0755,
// file 0644), deleting it first when it is larger than kMaxLogBytes. No file
// and an empty path on any failure.
std::pair<std::unique_ptr<LogFile>, std::string> openLogFile();

// The user's cache folder joined with "Quillbridge" (on Windows under
// %LocalAppData%); an error only when there is no cache folder.
base::Result<std::string> logDir();

// True when this process now holds the tray's per-user name, which stays
// taken until the process ends (on Windows the named mutex
// "Local\QuillbridgeAgentTray"; elsewhere a lock on a file of the user's).
bool acquireTraySingleton();

// The tray's flags after parsing.
// The tray command with the spooler taken from `newSpooler`.
base::Error runTray(const std::vector<std::string>& args, const Streams& io,
                    const SpoolerFactory& newSpooler);

struct TrayFlags {
  std::string config;
  std::string server;
  std::string updateURL;
};

// The tray for these flags: with a loadable configuration an agent (and
// "starting tray" logged), else the enrollment page; an update checker
// unless the update URL is empty.
std::unique_ptr<tray::UI> newTrayUI(const TrayFlags& flags, const base::LoggerPtr& logger,
                                    std::shared_ptr<spooler::Spooler> spooler,
                                    const std::string& hostname);

// Platform parts.
base::Result<std::unique_ptr<LogFile>> openAppend(const std::string& path, int mode);

}  // namespace qb::cmd
