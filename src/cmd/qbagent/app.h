// The qbagent command line: console attachment, subcommand dispatch, usage,
// version and exit statuses. Commands report failure as an error value; the
// entry point prints it once after "qbagent:".
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/config.h"
#include "base/error.h"
#include "base/flags.h"
#include "base/log.h"
#include "spooler/spooler.h"

namespace qb::cmd {

// Where a command writes what the user reads. Tests capture these.
struct Streams {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // Reads one line of standard input (`enroll -token -`); unset, there is none.
  std::function<base::Result<std::string>()> in;
};
Streams ProcessStreams();

// An error that ends the process with `code` and prints nothing (help
// requests, flag errors already reported, a quiet second tray).
base::Error ExitWith(int code);

// Dispatches args (without the program name) and returns the exit status.
int Main(const std::vector<std::string>& args, const Streams& io);

// Ends the process with `code` once a command has returned. Job and inventory
// tasks may still be running (a PDF being drawn, a status being polled); a
// normal return from main would destroy what they use under them, so the
// process ends here without running destructors. Output is unbuffered and
// the spooler keeps what was handed to it.
[[noreturn]] void EndProcess(int code);

// Builds the spooler the agent prints with (the platform's, outside tests).
using SpoolerFactory =
    std::function<base::Result<std::shared_ptr<spooler::Spooler>>(base::LoggerPtr)>;

// The usage text, five lines and a final line feed.
std::string UsageText();

// Registers the shared -config flag; its default is DefaultConfigPath(), or
// empty when that cannot be resolved.
std::string* configFlag(base::FlagSet& fs);

// Parses a command's flags; a help request or a flag error becomes ExitWith.
base::Error parseFlags(base::FlagSet& fs, const std::vector<std::string>& args, const Streams& io);

// Gives the agent its job ledger beside the configuration file. Without one
// (a folder it cannot write) the agent still runs, keeping outcomes in
// memory only, and says so.
void attachLedger(agent::Agent& agent, const std::string& configPath,
                  const base::LoggerPtr& logger);

// Subcommands: the arguments after the subcommand's name.
base::Error cmdEnroll(const std::vector<std::string>& args, const Streams& io);
base::Error cmdRun(const std::vector<std::string>& args, const Streams& io);
// The run command with the spooler taken from `newSpooler`.
base::Error runAgent(const std::vector<std::string>& args, const Streams& io,
                     const SpoolerFactory& newSpooler);
base::Error cmdTray(const std::vector<std::string>& args, const Streams& io);

// The agent loop of `run`, shared with the Windows service: logs "starting",
// builds the client and the agent with its ledger beside `configPath`, and
// returns what Agent::Run returns under `ctx` (success once ctx ends,
// ErrDeviceRevoked or ErrReplaced). Jobs still running are left to run.
// Started by systemd (NOTIFY_SOCKET), it tells the manager it is ready, how
// it is doing, that its loop is alive and that it is stopping
// (systemd_notify.h).
base::Error serveAgent(const base::ContextPtr& ctx, const agent::Config& config,
                       const std::string& configPath,
                       const std::shared_ptr<spooler::Spooler>& spooler,
                       const base::LoggerPtr& logger);

// Windows: attach to the parent's console (a no-op elsewhere).
void attachConsole();

}  // namespace qb::cmd
