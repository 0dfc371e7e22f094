// qbagent-service.exe: the agent as a Windows service, on the system-wide
// enrollment "%ProgramData%\Quillbridge\agent.json". The agent loop is the
// one of `qbagent run` (cmd::serveAgent); what is the service's own is its
// talk with the Service Control Manager, its log file and event log, and how
// it stops.
//
// Threads: the main thread runs the control dispatcher and with it
// onControl; the Manager starts serviceMain on a thread of its own, which
// runs the agent; the stop pulse thread reports progress while a stop is
// pending. Host::mu guards the reported status.
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "base/context.h"
#include "base/file.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/scope.h"
#include "base/win_strings.h"
#include "build_config.h"
#include "cmd/qbagent/app.h"
#include "cmd/qbagent/tray_desktop.h"
#include "cmd/qbagent_service/data_security.h"
#include "cmd/qbagent_service/install.h"
#include "cmd/qbagent_service/stop_reason.h"
#include "spooler/spooler.h"

namespace qb::service {
namespace {

using base::Error;

// The Manager waits this long between two progress reports of a pending
// start or stop before it counts the service as hung.
constexpr DWORD kWaitHintMs = 5000;
// A requested stop that has not ended the agent by then ends the process
// anyway (a driver call that never returns); at shutdown, StopLimit.
constexpr std::chrono::milliseconds kStopLimit{20000};

const std::wstring kServiceNameW = L"QuillbridgeAgent";

// An event source of the Application log, closed when destroyed.
class EventLog {
 public:
  EventLog() : h_(RegisterEventSourceW(nullptr, kServiceNameW.c_str())) {}
  ~EventLog() {
    if (h_) DeregisterEventSource(h_);
  }
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Event IDs: 1 started, 2 stopped cleanly, 3 stopped on a failure.
  void Report(WORD type, DWORD id, const std::string& text) const {
    if (!h_) return;
    auto wide = base::ToWide(text);
    if (!wide.ok()) return;
    const wchar_t* strings[] = {wide->c_str()};
    ReportEventW(h_, type, 0, id, nullptr, 1, 0, strings, nullptr);
  }

 private:
  HANDLE h_;
};

struct Host {
  base::Mutex mu;  // guards the three fields it names; a leaf
  base::CondVar changed;
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status GUARDED_BY(mu){};
  bool stopped GUARDED_BY(mu) = false;                     // SERVICE_STOPPED was reported
  StopCause cause GUARDED_BY(mu) = StopCause::kRequested;  // what the control asked
  // How long Windows waits for the service at shutdown; set before the
  // handler is registered.
  std::chrono::milliseconds preshutdown{0};
  base::ContextPtr run = base::Context::WithCancel(base::Context::Background());

  // Reports `state`, with a checkpoint and wait hint while it is pending.
  void ReportLocked(DWORD state, DWORD win32Exit = NO_ERROR, DWORD specificExit = 0) REQUIRES(mu) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        state == SERVICE_RUNNING
            ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN | SERVICE_ACCEPT_SHUTDOWN
            : 0;
    status.dwWin32ExitCode = win32Exit;
    status.dwServiceSpecificExitCode = specificExit;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status.dwCheckPoint = pending ? status.dwCheckPoint + 1 : 0;
    status.dwWaitHint = pending ? kWaitHintMs : 0;
    if (state == SERVICE_STOPPED) stopped = true;
    SetServiceStatus(handle, &status);
    changed.NotifyAll();
  }
};

Host* host = nullptr;  // set once by serviceMain before the handler is registered

DWORD WINAPI onControl(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
  switch (control) {
    // Windows sends PRESHUTDOWN first and waits the service's preshutdown
    // time; SHUTDOWN, which comes after it, waits only seconds.
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN: {
      base::MutexLock lock(host->mu);
      if (host->stopped || host->status.dwCurrentState == SERVICE_STOP_PENDING) return NO_ERROR;
      host->cause = control == SERVICE_CONTROL_STOP ? StopCause::kRequested : StopCause::kShutdown;
      host->ReportLocked(SERVICE_STOP_PENDING);
      host->run->Cancel();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;  // the Manager reports the last status itself
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// While a stop is pending: a new checkpoint every second, so the Manager
// sees progress, and the end of the process once kStopLimit has passed
// without the agent returning (a driver call that never comes back).
void pulseWhileStopping(const base::LoggerPtr& logger, const EventLog& events) {
  base::MutexLock lock(host->mu);
  host->changed.Wait(lock, []() REQUIRES(host->mu) {
    return host->stopped || host->status.dwCurrentState == SERVICE_STOP_PENDING;
  });
  const auto allowed = StopLimit(host->cause, kStopLimit, host->preshutdown);
  const auto limit = std::chrono::steady_clock::now() + allowed;
  while (!host->stopped) {
    if (std::chrono::steady_clock::now() >= limit) {
      Stop stop = StopFor(host->cause, Error());
      logger->Warn("the agent did not stop in time; ending the process",
                   {{"limit", std::chrono::duration_cast<std::chrono::nanoseconds>(allowed)}});
      events.Report(EVENTLOG_INFORMATION_TYPE, 2, stop.Reason);
      host->ReportLocked(SERVICE_STOPPED);
      cmd::EndProcess(0);
    }
    host->changed.WaitFor(lock, std::chrono::seconds(1));
    if (!host->stopped && host->status.dwCurrentState == SERVICE_STOP_PENDING) {
      host->ReportLocked(SERVICE_STOP_PENDING);
    }
  }
}

// Logs the printers this service's session sees. Printers installed for
// one user are that user's: a service under another account does not see
// them, which is the first thing to know when a service prints nothing.
void logPrinters(spooler::Spooler& spooler, const base::LoggerPtr& logger) {
  auto ctx = base::Context::WithTimeout(host->run, std::chrono::seconds(60));
  auto printers = spooler.ListPrinters(ctx);
  if (!printers.ok()) {
    logger->Warn("cannot list the printers", {{"error", printers.error()}});
    return;
  }
  std::string names;
  for (const auto& p : *printers) names += (names.empty() ? "" : ", ") + p.SystemName;
  if (!printers->empty()) {
    logger->Info("printers visible to the service",
                 {{"count", printers->size()}, {"printers", names}});
    return;
  }
  logger->Warn(
      "the service sees no printers: printers installed for one user are not visible to a "
      "service; install them for all users (as an administrator, or for a shared printer with "
      "'rundll32 printui.dll,PrintUIEntry /ga /n\\\\server\\printer' and a restart of the "
      "Print Spooler), or run the service under that user's account (services.msc, Quillbridge "
      "Agent, Log On)");
}

// "%ProgramData%\Quillbridge" as the system names it: the variable is the
// user's, and a service's environment may have an older value of it (Wine's
// services see C:\users\Public).
base::Result<std::string> dataDir() {
  wchar_t* path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::unique_ptr<wchar_t, decltype(&CoTaskMemFree)> free(path, CoTaskMemFree);
  if (FAILED(hr)) return base::WinError("find the ProgramData folder", static_cast<DWORD>(hr));
  return base::JoinPath(base::FromWide(path), "Quillbridge");
}

// The service's log: "logs\agent.log" beside the enrollment, the folder and
// file SYSTEM's and the Administrators' only. Nothing when it cannot be
// opened: the service runs on with its event log entries.
std::shared_ptr<cmd::LogFile> openServiceLog(const std::string& dir) {
  const std::string logs = base::JoinPath(dir, "logs");
  if (base::MkdirAll(logs, 0700) || base::MakePrivate(logs)) return nullptr;
  auto file =
      cmd::LogFile::Open(base::JoinPath(logs, "agent.log"), cmd::LogOverflow::kKeepPrevious);
  if (!file.ok()) return nullptr;
  return std::move(file).value();
}

// The preshutdown time the Manager has for this service (install sets
// kPreshutdownTimeout), or 0 when it cannot say.
std::chrono::milliseconds preshutdownTimeout() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return std::chrono::milliseconds(0);
  base::ScopeExit closeManager([&] { CloseServiceHandle(manager); });
  SC_HANDLE service = OpenServiceW(manager, kServiceNameW.c_str(), SERVICE_QUERY_CONFIG);
  if (!service) return std::chrono::milliseconds(0);
  base::ScopeExit closeService([&] { CloseServiceHandle(service); });
  SERVICE_PRESHUTDOWN_INFO info{};
  DWORD needed = 0;
  if (!QueryServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO,
                            reinterpret_cast<BYTE*>(&info), sizeof info, &needed)) {
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(info.dwPreshutdownTimeout);
}

void WINAPI serviceMain(DWORD /*argc*/, wchar_t** /*argv*/) {
  static Host h;
  host = &h;
  h.preshutdown = preshutdownTimeout();
  h.handle = RegisterServiceCtrlHandlerExW(kServiceNameW.c_str(), onControl, nullptr);
  if (!h.handle) return;
  {
    base::MutexLock lock(h.mu);
    h.ReportLocked(SERVICE_START_PENDING);
  }

  auto dir = dataDir();
  const std::string configPath = dir.ok() ? base::JoinPath(*dir, "agent.json") : "";
  // Nothing in a folder someone else controls is opened, the log included:
  // a link planted there would have SYSTEM write where it points.
  auto own = ProcessUserSid();
  std::vector<std::wstring> trusted;
  if (own.ok()) trusted.push_back(*own);
  Error untrusted = !dir.ok() ? dir.error() : CheckTrustedPath(*dir, trusted);
  std::shared_ptr<cmd::LogFile> file = untrusted ? nullptr : openServiceLog(*dir);
  auto logger = base::Logger::New(
      [file](std::string_view line) {
        if (file) (void)file->Write(line);
      },
      base::Level::kInfo);
  EventLog events;

  // Every stop goes the same way: a line in the log, an event, the status.
  auto finish = [&](StopCause cause, const Error& err) {
    Stop stop = StopFor(cause, err);
    if (stop.ExitCode == 0) {
      logger->Info(stop.Reason);
      events.Report(EVENTLOG_INFORMATION_TYPE, 2, stop.Reason);
    } else {
      logger->Error(stop.Reason, {{"exit_code", stop.ExitCode}});
      events.Report(EVENTLOG_ERROR_TYPE, 3, stop.Reason);
    }
    if (file) (void)file->Write("\n");
    base::MutexLock lock(h.mu);
    if (stop.ExitCode == 0) {
      h.ReportLocked(SERVICE_STOPPED);
    } else {
      h.ReportLocked(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR, stop.ExitCode);
    }
  };

  logger->Info("service starting", {{"version", build::kVersion}, {"config", configPath}});
  if (untrusted) {
    return finish(
        StopCause::kNoEnrollment,
        Error::Wrap("refusing the data folder (run 'qbagent-service install')", untrusted));
  }
  auto config = agent::LoadConfig(configPath);
  if (!config.ok()) return finish(StopCause::kNoEnrollment, config.error());
  if (Error err = CheckTrustedPath(configPath, trusted)) {
    return finish(StopCause::kNoEnrollment,
                  Error::Wrap("refusing the enrollment (run 'qbagent-service install')", err));
  }
  auto spooler = spooler::NewPlatformSpooler(logger);
  if (!spooler.ok()) return finish(StopCause::kFailed, spooler.error());

  {
    base::MutexLock lock(h.mu);
    h.ReportLocked(SERVICE_RUNNING);
  }
  events.Report(EVENTLOG_INFORMATION_TYPE, 1, std::string("started, version ") + build::kVersion);
  std::thread pulse(pulseWhileStopping, logger, std::cref(events));
  pulse.detach();  // ends with the process; it only reports status

  logPrinters(**spooler, logger);
  Error err = cmd::serveAgent(h.run, *config, configPath, *spooler, logger);
  StopCause cause;
  {
    base::MutexLock lock(h.mu);
    cause = h.run->Err() ? h.cause : StopCause::kFailed;
  }
  finish(cause, err);
}

}  // namespace
}  // namespace qb::service

namespace {

// The password from -password or, off the command line (where process
// auditing records it), from the file -password-file names: all of it but
// one line end, since a password may begin or end with a space.
qb::base::Result<std::string> readPassword(const std::string& flag, const std::string& file) {
  if (file.empty()) return flag;
  if (!flag.empty()) return qb::base::Error::New("pass -password or -password-file, not both");
  auto text = qb::base::ReadFile(file);
  if (!text.ok()) return qb::base::Error::Wrap("read -password-file", text.error());
  std::string secret = std::move(text).value();
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

// The installer's commands, from a console: `install` and `uninstall`.
int runCommand(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(qb::base::FromWide(argv[i]));
  const std::string command = qb::base::FromWide(argv[1]);
  qb::base::FlagSet fs(command);
  fs.SetOutput([](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
  std::string* account = fs.String("account", "", "account to run as (default LocalSystem)");
  std::string* password = fs.String("password", "", "the account's password");
  std::string* passwordFile = fs.String(
      "password-file", "", "file holding the account's password (keeps it off the command line)");
  if (fs.Parse(args) != qb::base::FlagSet::Outcome::kOk) return 2;
  qb::base::Error err;
  if (command == "install") {
    wchar_t exe[MAX_PATH * 2];
    DWORD n = GetModuleFileNameW(nullptr, exe, sizeof exe / sizeof exe[0]);
    auto secret = readPassword(*password, *passwordFile);
    auto dir = qb::service::dataDir();
    if (n == 0 || n >= sizeof exe / sizeof exe[0]) {
      err = qb::base::WinError("find this program", GetLastError());
    } else if (!secret.ok()) {
      err = secret.error();
    } else if (!dir.ok()) {
      err = dir.error();
    } else {
      err = qb::service::Install(qb::base::FromWide(exe), *account, *secret, *dir);
    }
  } else if (command == "uninstall") {
    err = qb::service::Uninstall();
  } else {
    std::fputs(
        "usage: qbagent-service install [-account NAME (-password SECRET | -password-file FILE)]"
        " | uninstall\n",
        stderr);
    return 2;
  }
  if (!err) return 0;
  std::fprintf(stderr, "qbagent-service: %s\n", err.Message().c_str());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Libraries loaded by name come from System32 only (as for qbagent.exe).
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (argc > 1) qb::cmd::EndProcess(runCommand(argc, argv));
  wchar_t name[] = L"QuillbridgeAgent";
  SERVICE_TABLE_ENTRYW table[] = {{name, qb::service::serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    DWORD e = GetLastError();
    if (e == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fputs(
          "qbagent-service: this program runs as the QuillbridgeAgent service; start it with "
          "'sc start QuillbridgeAgent' (or use 'qbagent run' in a console)\n",
          stderr);
      qb::cmd::EndProcess(2);
    }
    std::fprintf(stderr, "qbagent-service: cannot reach the Service Control Manager: %s\n",
                 qb::base::WinErrorText(e).c_str());
    qb::cmd::EndProcess(1);
  }
  // Jobs may still be running on their own threads: they are abandoned, as
  // when `qbagent run` ends.
  qb::cmd::EndProcess(0);
}
