// What the tests ask the Service Control Manager, through the same calls an
// administrator's tools use:
//   qb_service_probe query <name>
//     prints "state=<n> win32_exit=<n> service_exit=<n> pid=<n>" from
//     QueryServiceStatusEx (state 1 stopped, 4 running), or exits 1
//   qb_service_probe account <name>
//     prints the account the service runs as ("LocalSystem", ".\\user")
//   qb_service_probe privileges <name>
//     prints the service SID type and the required privileges, one a line
//     ("sid=1", "SeChangeNotifyPrivilege", ...), or exits 1 when the Manager
//     keeps neither (Wine's)
//   qb_service_probe recovery <name>
//     prints the recovery actions as "reset=<s> restart/<ms> ...", from
//     QueryServiceConfig2W, or exits 1 when the Manager cannot tell (Wine's)
//   qb_service_probe set-account <name> <account> <password>
//     makes the service run as another account, as services.msc would
//   qb_service_probe message <program> <id> <text>
//     prints event message <id> of the program's message table with <text>
//     as its insertion string, as Event Viewer formats it
//   qb_service_probe hold <name> <ms>
//     keeps a handle to the service open that long, as the Services console
//     does (a service deleted meanwhile stays "marked for deletion")
//   qb_service_probe set-dependency <name> <service>
//     makes the service depend on another one, as older versions had it
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>

namespace {

struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

int fail(const char* what) {
  std::fprintf(stderr, "qb_service_probe: %s: error %lu\n", what, GetLastError());
  return 1;
}

}  // namespace

constexpr char kUsage[] =
    "usage: qb_service_probe query <name> | account <name> | privileges <name> | "
    "recovery <name> | set-account <name> <account> <password> | message <program> <id> <text> | "
    "hold <name> <ms> | set-dependency <name> <service>\n";

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (std::wcscmp(argv[1], L"message") == 0 && argc == 5) {
    HMODULE program = LoadLibraryExW(argv[2], nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!program) return fail("load the program");
    DWORD_PTR inserts[] = {reinterpret_cast<DWORD_PTR>(argv[4])};
    wchar_t* text = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                           FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       program, static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)), 0,
                       reinterpret_cast<wchar_t*>(&text), 0, reinterpret_cast<va_list*>(inserts));
    if (n == 0) return fail("format the message");
    std::printf("%ls", text);
    LocalFree(text);
    return 0;
  }
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return fail("open the Service Control Manager");
  ScHandle service(OpenServiceW(
      manager.get(), argv[2], SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG));
  if (!service) return fail("open the service");
  if (std::wcscmp(argv[1], L"query") == 0) {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                              sizeof s, &needed)) {
      return fail("query the service");
    }
    std::printf("state=%lu win32_exit=%lu service_exit=%lu pid=%lu\n", s.dwCurrentState,
                s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwProcessId);
    return 0;
  }
  if (std::wcscmp(argv[1], L"account") == 0) {
    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    auto config = std::make_unique<BYTE[]>(needed ? needed : 1);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.get());
    if (!QueryServiceConfigW(service.get(), c, needed, &needed)) {
      return fail("query the configuration");
    }
    std::printf("%ls\n", c->lpServiceStartName ? c->lpServiceStartName : L"");
    return 0;
  }
  if (std::wcscmp(argv[1], L"privileges") == 0) {
    BYTE buffer[8192];
    DWORD needed = 0;
    if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_SERVICE_SID_INFO, buffer, sizeof buffer,
                              &needed)) {
      return fail("query the service SID type");
    }
    std::printf("sid=%lu\n", reinterpret_cast<SERVICE_SID_INFO*>(buffer)->dwServiceSidType);
    if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, buffer,
                              sizeof buffer, &needed)) {
      return fail("query the required privileges");
    }
    auto* info = reinterpret_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(buffer);
    for (const wchar_t* p = info->pmszRequiredPrivileges; p && *p; p += std::wcslen(p) + 1) {
      std::printf("%ls\n", p);
    }
    return 0;
  }
  if (std::wcscmp(argv[1], L"recovery") == 0) {
    BYTE buffer[8192];
    DWORD needed = 0;
    if (!QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer, sizeof buffer,
                              &needed)) {
      return fail("query the recovery actions");
    }
    auto* info = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer);
    std::printf("reset=%lu", info->dwResetPeriod);
    const char* kinds[] = {"none", "restart", "reboot", "command"};
    for (DWORD i = 0; i < info->cActions; ++i) {
      const SC_ACTION& a = info->lpsaActions[i];
      std::printf(" %s/%lu", a.Type < 4 ? kinds[a.Type] : "?", a.Delay);
    }
    std::printf("\n");
    return 0;
  }
  if (std::wcscmp(argv[1], L"set-account") == 0 && argc == 5) {
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, argv[3],
                              argv[4], nullptr)) {
      return fail("change the account");
    }
    return 0;
  }
  if (std::wcscmp(argv[1], L"hold") == 0 && argc == 4) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)));
    return 0;
  }
  if (std::wcscmp(argv[1], L"set-dependency") == 0 && argc == 4) {
    std::wstring list = std::wstring(argv[3]) + L'\0';  // and the string's own NUL
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, list.c_str(), nullptr,
                              nullptr, nullptr)) {
      return fail("change the dependencies");
    }
    return 0;
  }
  std::fputs(kUsage, stderr);
  return 2;
}
