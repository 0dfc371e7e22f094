// Windows has no systemd: the service host reports to the Service Control
// Manager instead (src/cmd/qbagent_service).
#include "cmd/qbagent/systemd_notify.h"

namespace qb::cmd {

NotifyTarget NotifyTargetFromEnvironment() {
  return {};
}

}  // namespace qb::cmd
