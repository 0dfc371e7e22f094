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
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "cmd/qbagent/app.h"
#include "spooler/spooler.h"
#include "tray/ui.h"

namespace qb::cmd {

// A log file larger than this is started afresh: when it is opened, and
// before each write while the program runs. The tray keeps no backup; the
// service keeps the previous file as "<path>.1".
inline constexpr int64_t kMaxLogBytes = 10485760;

// What becomes of a log file that has grown past kMaxLogBytes.
enum class LogOverflow {
  kDiscard,       // deleted
  kKeepPrevious,  // renamed to "<path>.1", replacing the one before
};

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

// A log file open for appending, the user's only (0600; on Windows a
// user-only ACL), kept within kMaxLogBytes (with one previous file beside it
// for kKeepPrevious). Closed by Close or when destroyed; writes after Close
// fail.
//
// Threads: any; a mutex orders the writes, the size checks and Close.
class LogFile {
 public:
  // Fails when the file cannot be opened or made the user's only.
  static base::Result<std::unique_ptr<LogFile>> Open(const std::string& path,
                                                     LogOverflow overflow = LogOverflow::kDiscard);
  // Starts the file afresh first when it has grown past kMaxLogBytes. A file
  // that could not be reopened is tried again on the next write.
  base::Error Write(std::string_view bytes);
  void Close();

  LogFile(std::string path, LogOverflow overflow, std::unique_ptr<base::AppendFile> file)
      : path_(std::move(path)), overflow_(overflow), file_(std::move(file)) {}

 private:
  const std::string path_;
  const LogOverflow overflow_;
  base::Mutex mu_;  // guards file_ and closed_; a leaf, held across the file's writes
  std::unique_ptr<base::AppendFile> file_ GUARDED_BY(mu_);  // null while not open
  bool closed_ GUARDED_BY(mu_) = false;
};

// Opens "<cache folder>/Quillbridge/agent.log" for appending, the folder and
// the file the user's only (0700 and 0600, also when they were looser; on
// Windows a user-only ACL on both), deleting the file first when it is larger
// than kMaxLogBytes. No file and an empty path on any failure.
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

}  // namespace qb::cmd
