// Spool handles: how the agent core names a job that a spooler accepted. Both
// print systems use one shape, "<spooler job ID>:<printer>" ("12:P"), so a
// handle recorded by one build reads the same in the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::spooler {

std::string FormatHandle(uint32_t jobID, std::string_view printer);

struct HandleParts {
  std::string Printer;  // may be empty or hold further ":"
  uint32_t JobID = 0;
};
// Splits a spool handle at its first ":". The error reads "malformed spool
// handle " and the handle in double quotes; when the job part is not an
// unsigned 32-bit decimal, ": " and the parse error follow.
base::Result<HandleParts> ParseHandle(std::string_view handle);

}  // namespace qb::spooler
