// A private CUPS server for one test process: scripts/cups-session.sh starts
// it in a fresh folder under /tmp (CUPS's filters run as lp and must reach
// its spool) the first time a test asks, and stops it when the process ends.
// Its settings (CUPS_SERVER, QB_CUPS_*) are put into the environment, so
// libcups in this process talks to it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "base/file.h"

#ifndef QB_CUPS_SESSION_SCRIPT
#error "QB_CUPS_SESSION_SCRIPT must name scripts/cups-session.sh"
#endif

namespace qb::testing {

class CupsSession {
 public:
  // The process's session, started on first use; nullptr when it would not
  // start (the reason is in Error()).
  static CupsSession* Get() {
    static std::once_flag once;
    static std::unique_ptr<CupsSession> session;
    std::call_once(once, [] {
      auto s = std::unique_ptr<CupsSession>(new CupsSession());
      if (s->start())
        session = std::move(s);
      else
        startError() = s->error_;
    });
    return session.get();
  }
  static std::string& startError() {
    static std::string err;
    return err;
  }

  ~CupsSession() {
    std::string cmd =
        shellQuote(QB_CUPS_SESSION_SCRIPT) + " stop " + shellQuote(dir_) + " >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& Dir() const { return dir_; }
  // Where the queue <name> ("raw", "pdf", "hold") writes what it receives.
  std::string Sink(const std::string& name) const { return dir_ + "/sink/" + name; }

  // Runs a CUPS command-line tool against the session; true on exit status 0.
  bool Run(const std::string& command) const {
    return std::system((command + " >>" + shellQuote(dir_ + "/log/tests.log") + " 2>&1").c_str()) ==
           0;
  }

 private:
  CupsSession() = default;

  bool start() {
    char tmpl[] = "/tmp/qbtest-cups.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error_ = "mkdtemp failed";
      return false;
    }
    dir_ = tmpl;
    std::string out = dir_ + ".start.log";
    std::string cmd = shellQuote(QB_CUPS_SESSION_SCRIPT) + " start " + shellQuote(dir_) + " >" +
                      shellQuote(out) + " 2>&1";
    int rc = std::system(cmd.c_str());
    auto log = base::ReadFile(out);
    std::remove(out.c_str());
    if (rc != 0) {
      error_ = "cups-session.sh start failed: " + (log.ok() ? *log : std::string());
      return false;
    }
    std::ifstream env(dir_ + "/env");
    std::string line;
    while (std::getline(env, line)) {
      constexpr std::string_view kExport = "export ";
      if (line.rfind(kExport, 0) == 0) line.erase(0, kExport.size());
      size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    return true;
  }

  static std::string shellQuote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  std::string dir_;
  std::string error_;
};

}  // namespace qb::testing
