// What a folder's file system has room for.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace qb::base {

// Bytes the calling user may still write on the file system holding `dir`.
Result<int64_t> FreeSpace(const std::string& dir);

}  // namespace qb::base
