// The process's standard streams, written without C stdio buffering. On
// Windows the handles are looked up on every write, so a console attached
// after start-up (or the NUL device) takes effect at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::base {

// Writes all of `s`; errors are ignored (a desktop process may have no console).
void WriteStdout(std::string_view s);
void WriteStderr(std::string_view s);

// Reads standard input up to the end of its first line or the end of the
// input, whichever comes first, and at most `max` bytes; the line's end stays
// on. Empty when the input is empty or there is none (a desktop process).
Result<std::string> ReadStdinLine(size_t max);

}  // namespace qb::base
