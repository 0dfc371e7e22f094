#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>

#include "base/win_strings.h"
#include "cmd/qbagent_service/install.h"
#include "cmd/qbagent_service/stop_reason.h"

namespace qb::service {

namespace {

using base::Error;

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

Error scError(const std::string& what) {
  return base::WinError(what, GetLastError());
}

const wchar_t kName[] = L"QuillbridgeAgent";
const wchar_t kDisplayName[] = L"Quillbridge Agent";
const wchar_t kDescription[] =
    L"Prints the jobs sent to this computer's printers through Quillbridge.";

Error configure(SC_HANDLE service) {
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
    return scError("set the description");
  }
  // A Service Control Manager without delayed starts (Wine's) starts the
  // service with the other automatic ones.
  SERVICE_DELAYED_AUTO_START_INFO delayed{TRUE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed) &&
      GetLastError() != ERROR_INVALID_LEVEL) {
    return scError("set the delayed start");
  }
  // A crash (the process ended without reporting a stop) is restarted after
  // 5 s, 5 s, then every minute; the count resets after a day. A stop the
  // service reported, with or without an exit code, is final: the flag keeps
  // the actions to crashes.
  SC_ACTION actions[] = {
      {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return scError("set the recovery actions");
  }
  // FALSE is also the default, which a Manager without the flag (Wine's)
  // keeps.
  SERVICE_FAILURE_ACTIONS_FLAG flag{FALSE};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
      GetLastError() != ERROR_INVALID_LEVEL) {
    return scError("set the recovery flag");
  }
  return Error();
}

}  // namespace

Error Install(const std::string& exePath, const std::string& account, const std::string& password) {
  auto exe = base::ToWide(exePath);
  if (!exe.ok()) return exe.error();
  auto wideAccount = base::ToWide(account);
  if (!wideAccount.ok()) return wideAccount.error();
  auto widePassword = base::ToWide(password);
  if (!widePassword.ok()) return widePassword.error();
  const std::wstring binary = L"\"" + *exe + L"\"";
  // LocalSystem: no account and no password.
  const wchar_t* user = account.empty() ? nullptr : wideAccount->c_str();
  const wchar_t* secret = account.empty() ? nullptr : widePassword->c_str();

  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return scError("open the Service Control Manager");
  ScHandle service(OpenServiceW(manager.get(), kName, SERVICE_ALL_ACCESS));
  if (service) {
    if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                              SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                              user ? user : L"LocalSystem", secret, kDisplayName)) {
      return scError("update the service");
    }
  } else {
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return scError("open the service");
    service.reset(CreateServiceW(manager.get(), kName, kDisplayName, SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                 L"Spooler\0", user, secret));
    if (!service) return scError("create the service");
  }
  return configure(service.get());
}

Error Uninstall() {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return scError("open the Service Control Manager");
  ScHandle service(
      OpenServiceW(manager.get(), kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return Error();
    return scError("open the service");
  }
  SERVICE_STATUS status{};
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status) ||
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (status.dwCurrentState != SERVICE_STOPPED && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (!QueryServiceStatus(service.get(), &status)) break;
    }
  }
  if (!DeleteService(service.get()) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
    return scError("delete the service");
  }
  return Error();
}

}  // namespace qb::service
