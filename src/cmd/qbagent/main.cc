#include <string>
#include <vector>

#include "cmd/qbagent/app.h"

#ifdef _WIN32
#include "base/win_strings.h"

int wmain(int argc, wchar_t** argv) {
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
