#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <ntsecapi.h>

#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/file.h"
#include "base/scope.h"
#include "base/win_strings.h"
#include "cmd/qbagent_service/data_security.h"
#include "cmd/qbagent_service/install.h"
#include "cmd/qbagent_service/stop_reason.h"

namespace qb::service {

namespace {

// How long install waits for an uninstalled service to be deleted.
constexpr std::chrono::seconds kMarkedForDeletionWait{60};

using base::Error;
using base::Result;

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
  // Windows waits this long for the service at shutdown (its default, 10 s
  // on current versions, could cut the agent's last ledger write).
  SERVICE_PRESHUTDOWN_INFO preshutdown{static_cast<DWORD>(kPreshutdownTimeout.count())};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &preshutdown) &&
      GetLastError() != ERROR_INVALID_LEVEL) {
    return scError("set the preshutdown time");
  }
  // Least privilege within LocalSystem: the token keeps only the privileges
  // listed (traversing folders; creating global names, which print drivers
  // loaded into the process may do), not LocalSystem's two dozen (debug,
  // take ownership, load drivers, act as the system), while the process
  // parses network input and renders PDFs from anyone. The token also
  // carries the service's own SID (NT SERVICE\QuillbridgeAgent). A Manager
  // without these settings (Wine's) runs the service as before.
  static wchar_t privileges[] = L"SeChangeNotifyPrivilege\0SeCreateGlobalPrivilege\0";
  SERVICE_REQUIRED_PRIVILEGES_INFOW required{privileges};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &required) &&
      GetLastError() != ERROR_INVALID_LEVEL) {
    return scError("set the required privileges");
  }
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid) &&
      GetLastError() != ERROR_INVALID_LEVEL) {
    return scError("set the service SID");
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

// The account's SID. ".\\name", the local account as the Manager takes it, is
// looked up as "name".
Result<std::vector<BYTE>> accountSid(const std::wstring& account) {
  std::wstring name = account.rfind(L".\\", 0) == 0 ? account.substr(2) : account;
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameW(nullptr, name.c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  std::vector<BYTE> sid(sidSize ? sidSize : 1);
  std::vector<wchar_t> domain(domainSize ? domainSize : 1);
  if (!LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sidSize, domain.data(), &domainSize,
                          &use)) {
    return base::WinError("look up the account", GetLastError());
  }
  return sid;
}

// "Log on as a service": services.msc grants it with the account, the
// Manager's API does not, and without it the service does not start.
Error grantServiceLogon(PSID sid) {
  LSA_OBJECT_ATTRIBUTES attributes{};
  LSA_HANDLE policy = nullptr;
  auto status =
      LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT, &policy);
  if (status != 0) {
    return base::WinError("open the security policy", LsaNtStatusToWinError(status));
  }
  base::ScopeExit close([&] { LsaClose(policy); });
  wchar_t right[] = SE_SERVICE_LOGON_NAME;
  LSA_UNICODE_STRING name{static_cast<USHORT>(sizeof right - sizeof(wchar_t)),
                          static_cast<USHORT>(sizeof right), right};
  status = LsaAddAccountRights(policy, sid, &name, 1);
  if (status != 0) return base::WinError("add the right", LsaNtStatusToWinError(status));
  return Error();
}

// Adds an entry for `sid` (read, write, delete; not the access list itself)
// to the access list of `path`, keeping the list's protection. A folder hands
// the entry down to what is created in it later.
Error grantModify(const std::wstring& path, PSID sid, bool folder) {
  HANDLE raw =
      CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (raw == INVALID_HANDLE_VALUE) return base::WinError("open", GetLastError());
  base::ScopeExit closeFile([&] { CloseHandle(raw); });
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(raw, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                             &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::WinError("read the access list", rc);
  base::ScopeExit freeSd([&] { LocalFree(sd); });
  EXPLICIT_ACCESS_W entry{};
  entry.grfAccessPermissions =
      FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
  entry.grfAccessMode = GRANT_ACCESS;
  entry.grfInheritance = folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(sid);
  PACL updated = nullptr;
  rc = SetEntriesInAclW(1, &entry, dacl, &updated);
  if (rc != ERROR_SUCCESS) return base::WinError("extend the access list", rc);
  base::ScopeExit freeAcl([&] { LocalFree(updated); });
  // The list stays protected, as the folder's securing left it. Not
  // SetSecurityInfo: Wine's adds what the parent hands down.
  SECURITY_DESCRIPTOR next;
  if (!InitializeSecurityDescriptor(&next, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&next, TRUE, updated, FALSE) ||
      !SetSecurityDescriptorControl(&next, SE_DACL_PROTECTED, SE_DACL_PROTECTED) ||
      !SetKernelObjectSecurity(raw, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               &next)) {
    return base::WinError("write the access list", GetLastError());
  }
  return Error();
}

// The folder and everything in it: the enrollment, the ledger and the logs
// each carry a protected list of their own, so the folder's entry alone would
// not reach them. Links are not followed.
Error grantTree(const std::wstring& path, PSID sid) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return base::WinError("open", GetLastError());
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Error::New("a link, not followed");
  const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (Error err = grantModify(path, sid, folder)) return err;
  if (!folder) return Error();
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return Error();
  base::ScopeExit close([&] { FindClose(find); });
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    if (Error err = grantTree(path + L"\\" + name, sid)) {
      return Error::Wrap(base::FromWide(name), err);
    }
  } while (FindNextFileW(find, &found));
  return Error();
}

// The account the service is configured to run as.
Result<std::wstring> configuredAccount(SC_HANDLE service) {
  DWORD needed = 0;
  QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed ? needed : 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service, config, needed, &needed)) {
    return scError("read the service's account");
  }
  return std::wstring(config->lpServiceStartName ? config->lpServiceStartName : L"");
}

bool isLocalSystem(const std::wstring& account) {
  return account.empty() ||
         CompareStringOrdinal(account.c_str(), -1, L"LocalSystem", -1, TRUE) == CSTR_EQUAL ||
         CompareStringOrdinal(account.c_str(), -1, L".\\LocalSystem", -1, TRUE) == CSTR_EQUAL ||
         CompareStringOrdinal(account.c_str(), -1, L"NT AUTHORITY\\SYSTEM", -1, TRUE) == CSTR_EQUAL;
}

// What an account other than LocalSystem needs to run the service: the logon
// right and read and write access to the data folder.
Error grantAccount(const std::wstring& account, const std::string& dataDir) {
  auto sid = accountSid(account);
  if (!sid.ok()) return sid.error();
  PSID psid = sid->data();
  if (Error err = grantServiceLogon(psid)) return Error::Wrap("grant \"Log on as a service\"", err);
  auto dir = base::ToWide(dataDir);
  if (!dir.ok()) return dir.error();
  if (Error err = grantTree(*dir, psid)) return Error::Wrap("grant access to " + dataDir, err);
  return Error();
}

// The Application log's source for the service, with the message table in
// its program, so that Event Viewer shows the agent's own text.
constexpr wchar_t kEventSourceKey[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuillbridgeAgent";

Error registerEventSource(const std::wstring& exe) {
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_SET_VALUE,
                               nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return base::WinError("register the event source", rc);
  base::ScopeExit close([&] { RegCloseKey(key); });
  rc = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(exe.c_str()),
                      static_cast<DWORD>((exe.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return base::WinError("register the event source", rc);
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  rc = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                      sizeof types);
  if (rc != ERROR_SUCCESS) return base::WinError("register the event source", rc);
  return Error();
}

Error removeEventSource() {
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kEventSourceKey);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return base::WinError("remove the event source", rc);
  }
  return Error();
}

}  // namespace

Error Install(const std::string& exePath, const std::string& account, const std::string& password,
              const std::string& dataDir) {
  auto exe = base::ToWide(exePath);
  if (!exe.ok()) return exe.error();
  auto wideAccount = base::ToWide(account);
  if (!wideAccount.ok()) return wideAccount.error();
  auto widePassword = base::ToWide(password);
  if (!widePassword.ok()) return widePassword.error();
  // The program is secured before the Manager is told to run it as SYSTEM.
  if (Error err = SecureProgramDir(base::DirName(exePath))) {
    return Error::Wrap("secure the program folder", err);
  }
  const std::wstring binary = L"\"" + *exe + L"\"";
  // LocalSystem: no account and no password.
  const wchar_t* user = account.empty() ? nullptr : wideAccount->c_str();
  const wchar_t* secret = account.empty() ? nullptr : widePassword->c_str();

  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!manager) return scError("open the Service Control Manager");
  // Creates the service or brings the one there up to date; the Windows
  // error when neither could be done.
  auto registerService = [&](ScHandle& service) -> DWORD {
    service.reset(OpenServiceW(manager.get(), kName, SERVICE_ALL_ACCESS));
    if (service) {
      // An upgrade keeps the account an administrator chose (here or in
      // services.msc): no account given changes none. An empty dependency
      // list drops the Spooler dependency older versions had.
      if (!ChangeServiceConfigW(service.get(), SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, L"\0", user,
                                secret, kDisplayName)) {
        return GetLastError();
      }
      return ERROR_SUCCESS;
    }
    if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) return GetLastError();
    service.reset(CreateServiceW(manager.get(), kName, kDisplayName, SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                 SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                                 user, secret));
    return service ? ERROR_SUCCESS : GetLastError();
  };
  // An uninstalled service stays "marked for deletion" until every handle
  // to it is closed (services.msc, a monitoring tool, the old process still
  // ending): a reinstall right after an uninstall waits for it to go.
  ScHandle service;
  DWORD failed = registerService(service);
  const auto giveUp = std::chrono::steady_clock::now() + kMarkedForDeletionWait;
  while (failed == ERROR_SERVICE_MARKED_FOR_DELETE && std::chrono::steady_clock::now() < giveUp) {
    service.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    failed = registerService(service);
  }
  if (failed == ERROR_SERVICE_MARKED_FOR_DELETE) {
    return base::WinError(
        "register the service: the old one is still marked for deletion after " +
            std::to_string(kMarkedForDeletionWait.count()) +
            " s; close the Services console and any other program showing services, then run "
            "install again",
        failed);
  }
  if (failed != ERROR_SUCCESS) return base::WinError("register the service", failed);
  if (Error err = configure(service.get())) return err;
  if (Error err = registerEventSource(*exe)) return err;
  if (Error err = SecureDataDir(dataDir)) {
    return Error::Wrap("the service is registered, but its data folder is not secured", err);
  }
  // Securing the folder reset every access list in it: the account the
  // service runs as, given now or kept from before, gets its entries again.
  auto runsAs = configuredAccount(service.get());
  if (!runsAs.ok()) return runsAs.error();
  if (!isLocalSystem(*runsAs)) {
    if (Error err = grantAccount(*runsAs, dataDir)) {
      return Error::Wrap(
          "the service is registered, but " + base::FromWide(*runsAs) + " lacks what it needs",
          err);
    }
  }
  return Error();
}

Error Uninstall() {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return scError("open the Service Control Manager");
  ScHandle service(
      OpenServiceW(manager.get(), kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return removeEventSource();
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
  return removeEventSource();
}

}  // namespace qb::service
