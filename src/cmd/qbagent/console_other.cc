#include "cmd/qbagent/app.h"

namespace qb::cmd {

// A terminal program elsewhere already has its streams.
void attachConsole() {}

}  // namespace qb::cmd
