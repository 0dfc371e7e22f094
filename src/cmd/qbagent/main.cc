#include <string>
#include <vector>

#include "cmd/qbagent/app.h"

#ifdef _WIN32
#include <windows.h>

#include "base/win_strings.h"

int wmain(int argc, wchar_t** argv) {
  // Libraries this process loads by name come from System32 only, never from
  // the program's folder (a Downloads folder may hold a planted winhttp.dll)
  // or the current one. Before anything else: the system libraries outside
  // the Known DLLs are delay-loaded by their first call
  // (cmake/windows_delay_load.cmake).
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  qb::cmd::attachConsole();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(qb::base::FromWide(argv[i]));
  qb::cmd::EndProcess(qb::cmd::Main(args, qb::cmd::ProcessStreams()));
}
#else
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  qb::cmd::EndProcess(qb::cmd::Main(args, qb::cmd::ProcessStreams()));
}
#endif
