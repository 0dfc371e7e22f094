// The console subcommands: enroll and run.
#include "agent/agent.h"
#include "agent/client.h"
#include "agent/config.h"
#include "base/file.h"
#include "base/os_family.h"
#include "base/strings.h"
#include "build_config.h"
#include "cmd/qbagent/app.h"
#include "cmd/qbagent/signals.h"
#include "cmd/qbagent/systemd_notify.h"
#include "spooler/spooler.h"
#include "transport/url.h"

namespace qb::cmd {

using base::Error;

namespace {

// The token from -token, from standard input ("-token -") or from the file
// -token-file names. The last two keep it off the command line, which
// process-creation auditing and endpoint agents record. No error quotes what
// was read.
base::Result<std::string> enrollmentToken(const std::string& flag, const std::string& file,
                                          const Streams& io) {
  // Checked before either source is read, so a conflict consumes no standard input.
  if (!flag.empty() && !file.empty()) return Error::New("pass -token or -token-file, not both");
  std::string token;
  if (!file.empty()) {
    auto text = base::ReadFile(file);
    if (!text.ok()) return Error::Wrap("read -token-file", text.error());
    // Files and piped lines usually end in a line break, which is not part of the token.
    token = std::string(base::TrimSpace(*text));
    if (token.empty()) return Error::New("-token-file " + file + " holds no token");
  } else if (flag == "-") {
    // A caller without an input stream gets an empty line, which then fails below as a missing
    // token.
    auto line = io.in ? io.in() : base::Result<std::string>(std::string());
    if (!line.ok()) return Error::Wrap("read -token", line.error());
    token = std::string(base::TrimSpace(*line));
    if (token.empty()) return Error::New("-token -: no token on standard input");
  } else {
    token = flag;
  }
  if (token.empty()) return Error::New("-token is required");
  return token;
}

}  // namespace

// Trades the enrollment token for a device token and stores that with the server URL. Everything
// that can be checked locally comes before the network call, because the enrollment token is
// single-use and should not be spent on a run that cannot finish.
base::Error cmdEnroll(const std::vector<std::string>& args, const Streams& io) {
  base::FlagSet fs("enroll");
  std::string* tokenFlag = fs.String(
      "token", "", "single-use enrollment token (qbe_...); - reads it from standard input");
  std::string* tokenFile = fs.String(
      "token-file", "", "file holding the enrollment token (keeps it off the command line)");
  std::string* server = fs.String("server", build::kAPIBaseURL, "Quillbridge API base URL");
  std::string* path = configFlag(fs);
  if (Error err = parseFlags(fs, args, io)) return err;

  auto token = enrollmentToken(*tokenFlag, *tokenFile, io);
  if (!token.ok()) return token.error();
  // Empty when the default could not be resolved and no -config was given.
  if (path->empty()) return Error::New("could not resolve a config path; pass -config");
  // Only a file that loads as a config counts as an enrollment; a missing one is the normal case
  // here.
  if (agent::LoadConfig(*path).ok()) {
    return Error::New(*path + " already holds an enrollment; remove it to re-enroll");
  }

  // The device token is empty because the machine has none until Enroll returns one.
  auto client = agent::Client::New(*server, "", build::kVersion);
  auto enrolled = client->Enroll(base::Context::Background(), *token, base::Hostname(),
                                 std::string(base::kOSFamily), "");
  if (!enrolled.ok()) return Error::Wrap("enroll", enrolled.error());

  // Filled by position: server URL, device token, device ID. Storing the server lets `run` do
  // without a -server flag.
  agent::Config config{*server, enrolled->DeviceToken, enrolled->DeviceID};
  if (Error err = agent::SaveConfig(*path, config)) return Error::Wrap("save config", err);

  io.out("enrolled as " + enrolled->DeviceID + "; config written to " + *path + "\n");
  io.out("start the agent with: qbagent run\n");
  return Error();
}

void attachLedger(agent::Agent& agent, const std::string& configPath,
                  const base::LoggerPtr& logger) {
  // The ledger's path is derived from the config path, so a different -config also means a
  // different ledger.
  auto ledger = agent::Ledger::Open(agent::LedgerPathFor(configPath), logger);
  if (!ledger.ok()) {
    logger->Warn("job ledger unavailable; outcomes are kept in memory only",
                 {{"error", ledger.error()}});
    return;
  }
  // Moves the ledger out of the result and hands the agent shared ownership of it.
  agent.UseLedger(std::shared_ptr<agent::Ledger>(std::move(ledger).value()));
}

base::Error cmdRun(const std::vector<std::string>& args, const Streams& io) {
  return runAgent(args, io, spooler::NewPlatformSpooler);
}

base::Error runAgent(const std::vector<std::string>& args, const Streams& io,
                     const SpoolerFactory& newSpooler) {
  base::FlagSet fs("run");
  std::string* path = configFlag(fs);
  // Returns before the config is read, so help works on a machine that is not enrolled.
  if (Error err = parseFlags(fs, args, io)) return err;

  auto config = agent::LoadConfig(*path);
  if (!config.ok()) return Error::Wrap("load config (run 'qbagent enroll' first)", config.error());

  // Log lines go to the error stream, leaving standard output free.
  auto logger = base::Logger::New(io.err, base::Level::kInfo);
  auto spooler = newSpooler(logger);
  if (!spooler.ok()) return spooler.error();

  // Created only after the config and spooler are ready; until then an interrupt has its usual
  // effect. It must stay alive while serveAgent runs, since its destructor stops listening and
  // cancels the context.
  SignalContext signals(base::Context::Background());
  return serveAgent(signals.Context(), *config, *path, *spooler, logger);
}

base::Error serveAgent(const base::ContextPtr& ctx, const agent::Config& config,
                       const std::string& configPath,
                       const std::shared_ptr<spooler::Spooler>& spooler,
                       const base::LoggerPtr& logger) {
  // The URL is logged in redacted form, and the device token is left out.
  logger->Info("starting", {{"version", build::kVersion},
                            {"server", transport::redactUrl(config.ServerURL)},
                            {"device_id", config.DeviceID}});
  auto client = agent::Client::New(config.ServerURL, config.DeviceToken, build::kVersion);
  auto agent = agent::Agent::New(client, spooler, logger);
  // The ledger has to be in place before Run starts taking jobs.
  attachLedger(*agent, configPath, logger);
  auto systemd = SystemdNotifier::New(NotifyTargetFromEnvironment(), logger);
  // Attached before Run, so that status changes are reported from the first one. The callbacks
  // share ownership of the notifier, so jobs that outlive this function can still call it.
  systemd->Attach(*agent);
  // Sent before Run, so to systemd "ready" means set up, not yet connected to the server.
  systemd->Ready();
  // Blocks until ctx ends or the agent gives up; the result serves both as the stop message and as
  // the return value.
  Error err = agent->Run(ctx);
  // From here on the notifier drops status updates, so a job still running cannot overwrite the
  // stopping line.
  systemd->Stopping(err);
  return err;
}

}  // namespace qb::cmd
