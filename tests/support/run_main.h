// Runs the program's Main as a user would, capturing what it prints.
#pragma once

#include <string>
#include <vector>

#include "cmd/qbagent/app.h"

namespace qb::testing {

struct MainOutcome {
  int status;
  std::string out, err;
};

inline MainOutcome RunMain(std::vector<std::string> args) {
  MainOutcome r{};
  cmd::Streams io{[&](std::string_view s) { r.out += s; }, [&](std::string_view s) { r.err += s; }};
  r.status = cmd::Main(args, io);
  return r;
}

}  // namespace qb::testing
