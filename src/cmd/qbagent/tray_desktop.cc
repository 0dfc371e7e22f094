// The tray command: desktop mode with the agent behind a notification-area
// icon.
#include "cmd/qbagent/tray_desktop.h"

#include "agent/agent.h"
#include "agent/client.h"
#include "agent/config.h"
#include "base/file.h"
#include "base/mutex.h"
#include "base/scope.h"
#include "base/user_dirs.h"
#include "build_config.h"
#include "cmd/qbagent/app.h"
#include "cmd/qbagent/signals.h"
#include "transport/url.h"
#include "tray/enroll.h"
#include "tray/login.h"
#include "update/update.h"

namespace qb::cmd {

using base::Error;

size_t bestEffortWriter::Write(std::string_view bytes) const {
  // A failed stream doesn't end the loop, so when the console write fails the file still gets the
  // same bytes.
  for (const auto& s : streams_) (void)s(bytes);
  return bytes.size();
}

// Only builds the path and creates nothing; a caller that needs the folder makes it first, as
// openLogFile does.
base::Result<std::string> logDir() {
  auto cache = base::UserCacheDir();
  if (!cache.ok()) return cache.error();
  return base::JoinPath(*cache, "Quillbridge");
}

namespace {
// The log at `path`, started afresh first when it has grown past the bound.
base::Result<std::unique_ptr<base::AppendFile>> openWithinBound(const std::string& path,
                                                                LogOverflow overflow) {
  // The bound itself is still allowed: a file of exactly 10485760 bytes is kept and one of
  // 10485761 is not. When no size can be had, as for a file that doesn't exist yet, there is
  // nothing to move away and the open below goes ahead.
  if (auto size = base::FileSize(path); size && *size > kMaxLogBytes) {
    // Failures of the rename or removal are ignored: the open below then carries on with whatever
    // is at the path, since a long log is better than none.
    if (overflow == LogOverflow::kKeepPrevious) {
      (void)base::RenameFile(path, path + ".1");
    } else {
      (void)base::RemoveFile(path);
    }
  }
  return base::AppendFile::Open(path, 0600);
}
}  // namespace

// Applies the size bound before the first open, so a file left too large by an earlier run is
// replaced at once and not at the first write.
base::Result<std::unique_ptr<LogFile>> LogFile::Open(const std::string& path,
                                                     LogOverflow overflow) {
  auto file = openWithinBound(path, overflow);
  if (!file.ok()) return file.error();
  return std::make_unique<LogFile>(path, overflow, std::move(file).value());
}

// The size is checked before the append and the new bytes are not counted, so the file can pass
// the bound by one write: at 10485760 bytes a line of 100 still goes in, making 10485860, and the
// next write starts afresh.
base::Error LogFile::Write(std::string_view bytes) {
  base::MutexLock lock(mu_);
  // Must come before the reopening below: Close also leaves file_ null, and without this check a
  // late write would open the file again.
  if (closed_) return Error::New("write " + path_ + ": file already closed");
  // The bound holds for a long run too: the same check as at the start.
  // Windows deletes or renames only a closed file, so it is closed first.
  if (file_) {
    // If the size can't be read, the open file is kept and written to.
    if (auto size = file_->Size(); size.ok() && *size > kMaxLogBytes) {
      (void)file_->Close();
      // Null sends control into the reopening below. Should that fail, file_ stays null and this
      // write's bytes are lost.
      file_.reset();
    }
  }
  if (!file_) {
    auto file = openWithinBound(path_, overflow_);
    if (!file.ok()) return file.error();
    file_ = std::move(file).value();
  }
  return file_->Append(bytes);
}

// May be called more than once: a second call finds file_ null and changes nothing.
void LogFile::Close() {
  base::MutexLock lock(mu_);
  closed_ = true;
  if (file_) (void)file_->Close();
  file_.reset();
}

std::pair<std::unique_ptr<LogFile>, std::string> openLogFile() {
  auto dir = logDir();
  if (!dir.ok()) return {};
  // The log tells which printers and jobs the user has: the user's only,
  // also a folder an older version left open to others.
  if (base::MkdirAll(*dir, 0700) || base::MakePrivate(*dir)) return {};
  std::string path = base::JoinPath(*dir, "agent.log");
  auto file = LogFile::Open(path);
  if (!file.ok()) return {};
  return {std::move(*file), path};
}

std::unique_ptr<tray::UI> newTrayUI(const TrayFlags& flags, const base::LoggerPtr& logger,
                                    std::shared_ptr<spooler::Spooler> spooler,
                                    const std::string& hostname) {
  auto ui = std::make_unique<tray::UI>();
  ui->Version = build::kVersion;
  ui->DeviceName = hostname;
  ui->DashboardURL = build::kDashboardURL;
  // Captures copies, not `flags`, because the UI keeps this function after newTrayUI returns, and
  // runTray passes a temporary TrayFlags.
  ui->NewAgent = [spooler, logger, configPath = flags.config](const agent::Config& c) {
    auto client = agent::Client::New(c.ServerURL, c.DeviceToken, build::kVersion);
    auto a = agent::Agent::New(client, spooler, logger);
    attachLedger(*a, configPath, logger);
    return tray::AgentRunner::Of(a);
  };
  if (!flags.updateURL.empty()) {
    auto checker = std::make_shared<update::Checker>();
    checker->URL = flags.updateURL;
    checker->Current = build::kVersion;
    ui->Updates = std::move(checker);
  }
  auto config = agent::LoadConfig(flags.config);
  // Any load failure leads here, not just a missing file. NewAgent is already set by now, so the
  // UI has the means to build an agent from a later configuration.
  if (!config.ok()) {
    auto enroller = std::make_shared<tray::Enroller>();
    enroller->ServerURL = flags.server;
    enroller->ConfigPath = flags.config;
    enroller->Version = build::kVersion;
    enroller->Hostname = hostname;
    ui->Enroller = std::move(enroller);
    return ui;
  }
  logger->Info("starting tray", {{"version", build::kVersion},
                                 {"server", transport::redactUrl(config->ServerURL)},
                                 {"device_id", config->DeviceID}});
  ui->Agent = ui->NewAgent(*config);
  return ui;
}

base::Error cmdTray(const std::vector<std::string>& args, const Streams& io) {
  return runTray(args, io, spooler::NewPlatformSpooler);
}

base::Error runTray(const std::vector<std::string>& args, const Streams& io,
                    const SpoolerFactory& newSpooler) {
  base::FlagSet fs("tray");
  std::string* config = configFlag(fs);
  std::string* server =
      fs.String("server", build::kAPIBaseURL, "Quillbridge API base URL (used for enrollment)");
  bool* autostart =
      fs.Bool("autostart", false, "launched at login; exit quietly if Start at login is off");
  std::string* updateURL =
      fs.String("update-url", build::kUpdateURL,
                "version sidecar for the update check; empty hides the menu item");
  if (Error err = parseFlags(fs, args, io)) return err;

  // Both early exits report success, and they come before the log is opened, so a second tray
  // never touches the running one's file.
  if (*autostart && !tray::StartAtLogin()) return Error();
  if (!acquireTraySingleton()) return Error();

  SignalContext signals(base::Context::Background());

  std::vector<LogStream> streams = {[err = io.err](std::string_view s) {
    err(s);
    return Error();
  }};
  std::shared_ptr<LogFile> file = openLogFile().first;
  // The run's end is marked by one empty line; the file closes after it.
  base::ScopeExit endLog([&file] {
    if (!file) return;
    (void)file->Write("\n");
    // Closed explicitly because the writer's stream shares ownership. Locals go in reverse order,
    // so the UI, spooler and logger declared below are released first and can still log before the
    // empty line.
    file->Close();
  });
  // Without a log file the tray still runs, logging to the error stream alone.
  if (file) streams.push_back([file](std::string_view s) { return file->Write(s); });
  auto writer = std::make_shared<bestEffortWriter>(std::move(streams));
  auto logger = base::Logger::New([writer](std::string_view line) { writer->Write(line); },
                                  base::Level::kInfo);

  auto spooler = newSpooler(logger);
  if (!spooler.ok()) return spooler.error();

  auto ui = newTrayUI(TrayFlags{*config, *server, *updateURL}, logger, *spooler, base::Hostname());
  return ui->Run(signals.Context());
}

}  // namespace qb::cmd
