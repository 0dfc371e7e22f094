// The process's standard streams, written without C stdio buffering. On
// Windows the handles are looked up on every write, so a console attached
// after start-up (or the NUL device) takes effect at once.
#pragma once

#include <string_view>

namespace qb::base {

// Writes all of `s`; errors are ignored (a desktop process may have no console).
void WriteStdout(std::string_view s);
void WriteStderr(std::string_view s);

}  // namespace qb::base
