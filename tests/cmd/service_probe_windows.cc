// What the tests ask the Service Control Manager, through the same calls an
// administrator's tools use:
//   qb_service_probe query <name>
//     prints "state=<n> win32_exit=<n> service_exit=<n> pid=<n>" from
//     QueryServiceStatusEx (state 1 stopped, 4 running), or exits 1
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <memory>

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

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qb_service_probe query <name>\n");
    return 2;
  }
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return fail("open the Service Control Manager");
  ScHandle service(OpenServiceW(manager.get(), argv[2], SERVICE_QUERY_STATUS));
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
  std::fprintf(stderr, "usage: qb_service_probe query <name>\n");
  return 2;
}
