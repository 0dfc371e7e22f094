/*
 * Main picks the subcommand from the first argument, hands it the remaining ones and turns the
 * error it returns into an exit status. A command that has already said all it needs to returns
 * ExitWith, whose code travels as a detail on the error; Main looks for that detail before it
 * prints anything. Text goes through Streams, so a caller can supply its own.
 */
#include "cmd/qbagent/app.h"

#include <cstdio>
#include <cstdlib>

#include "agent/config.h"
#include "base/stdio.h"
#include "build_config.h"
#include "transport/http.h"

namespace qb::cmd {

namespace {

// The enrollment token's fixed prefix, shown wherever a sample token appears.
constexpr std::string_view kTokenSample = "qbe_...";
// Far more than a token takes; a runaway input ends there.
constexpr size_t kMaxTokenBytes = 4096;

// Marks an error as a bare exit status; Main finds it with As and returns the code without
// printing.
struct ExitCodeDetail : base::ErrorDetail {
  explicit ExitCodeDetail(int c) : code(c) {}
  int code;
};

std::string usageLine(std::string_view synopsis, std::string_view description) {
  std::string line = "  ";
  line += synopsis;
  if (!description.empty()) {
    // Descriptions start in column 35.
    while (line.size() < 34) line += ' ';
    if (line.size() > 34) line += ' ';
    line += description;
  }
  return line + "\n";
}

}  // namespace

Streams ProcessStreams() {
  return Streams{[](std::string_view s) { base::WriteStdout(s); },
                 [](std::string_view s) { base::WriteStderr(s); },
                 [] { return base::ReadStdinLine(kMaxTokenBytes); }};
}

base::Error ExitWith(int code) {
  return base::Error::WithDetail("", std::make_shared<ExitCodeDetail>(code));
}

std::string UsageText() {
  std::string text = "usage:\n";
  text += usageLine("qbagent enroll -token " + std::string(kTokenSample),
                    "enroll this machine (token from POST /v1/enrollment_tokens)");
  text += usageLine("qbagent run", "connect and serve print jobs");
  text += usageLine("qbagent tray", "desktop mode: agent loop + tray icon (Windows/macOS)");
  text += usageLine("qbagent version", "");
  return text;
}

std::string* configFlag(base::FlagSet& fs) {
  auto path = agent::DefaultConfigPath();
  // A failed lookup is not reported here: the default is left empty, so an explicit -config still
  // works.
  return fs.String("config", path.ok() ? *path : "", "path to the agent config file");
}

base::Error parseFlags(base::FlagSet& fs, const std::vector<std::string>& args, const Streams& io) {
  // Set before Parse, so that what the parser prints about errors or help goes to the command's
  // own error stream.
  fs.SetOutput(io.err);
  switch (fs.Parse(args)) {
    case base::FlagSet::Outcome::kOk:
      return base::Error();
    case base::FlagSet::Outcome::kHelp:
      // Help succeeds, yet it is returned as an error so that the command stops instead of running
      // with its defaults.
      return ExitWith(0);
    case base::FlagSet::Outcome::kError:
      return ExitWith(2);
  }
  return base::Error();
}

void EndProcess(int code) {
  // _Exit does not flush stdio buffers, so this has to come first.
  std::fflush(nullptr);
  std::_Exit(code);
}

int Main(const std::vector<std::string>& args, const Streams& io) {
  // Started without a subcommand (a double-click on the desktop, a shortcut),
  // the program comes up in desktop mode.
  std::string sub = args.empty() ? "tray" : args[0];
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());

  base::Error err;
  if (sub == "enroll" || sub == "run" || sub == "tray") {
    // Checked once, before any command that may use the network; version skips it and works
    // regardless.
    if (base::Error unsafe = transport::CheckHttpStack()) {
      io.err("qbagent: " + unsafe.Message() + "\n");
      return 1;
    }
  }
  if (sub == "enroll") {
    err = cmdEnroll(rest, io);
  } else if (sub == "run") {
    err = cmdRun(rest, io);
  } else if (sub == "tray") {
    err = cmdTray(rest, io);
  } else if (sub == "version") {
    io.out(std::string("qbagent ") + build::kVersion + "\n");
  } else {
    // Also where a leading flag ends up: "qbagent -config x" takes "-config" for the subcommand.
    io.err(UsageText());
    return 2;
  }
  if (!err) return 0;
  // Must come before the print below, or help and flag errors would add an empty "qbagent:" line.
  if (auto* exit = err.As<ExitCodeDetail>()) return exit->code;
  io.err("qbagent: " + err.Message() + "\n");
  return 1;
}

}  // namespace qb::cmd
