// `qbagent run` with one difference: it prints on a Windows spooler over the
// in-memory Win32 API, with the real PDF renderer. A Linux build under
// AddressSanitizer can then be told to quit while a PDF job is drawn, which
// the real program only does on Windows.
//   qb_exit_probe run -config <path>
// The printer is called "Probe PDF".
#include <memory>
#include <string>
#include <vector>

#include "cmd/qbagent/app.h"
#include "spooler/win/win_spooler.h"
#include "spooler/win/winspool.h"
#include "support/win32_api_fake.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 1 ? 2 : argc), argv + argc);
  auto newSpooler =
      [](qb::base::LoggerPtr logger) -> qb::base::Result<std::shared_ptr<qb::spooler::Spooler>> {
    auto api = std::make_shared<qb::testing::FakeWinApi>();
    qb::testing::FakePrinter printer;
    printer.name = "Probe PDF";
    api->AddPrinter(printer);
    auto ws = std::make_shared<qb::spooler::win::realWinspool>(api, logger);
    return std::shared_ptr<qb::spooler::Spooler>(
        std::make_shared<qb::spooler::win::WinSpooler>(ws, logger));
  };
  auto io = qb::cmd::ProcessStreams();
  qb::base::Error err = qb::cmd::runAgent(args, io, newSpooler);
  if (err) io.err("qb_exit_probe: " + err.Message() + "\n");
  qb::cmd::EndProcess(err ? 1 : 0);
}
