// The test service as a program of its own, for the demo:
//   qb-test-service [-port N] [-strict]
// prints "listening on http://127.0.0.1:<port>" and serves until interrupted.
// Besides the agent API it offers POST /v1/enrollment_tokens and the control
// endpoints POST /_control/dispatch, POST /_control/cancel (body: the message
// data), POST /_control/close (body: {"code":N,"reason":"..."}), POST
// /_control/revoke (forget every device token) and GET /_control/statuses
// (the job.status data received).
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/test_service.h"

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) {
  gStop = true;
}

}  // namespace

int main(int argc, char** argv) {
  qb::base::FlagSet flags("qb-test-service");
  std::string* port = flags.String("port", "0", "port on 127.0.0.1 (0: any free port)");
  bool* strict = flags.Bool("strict", false, "accept only issued enrollment and device tokens");
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case qb::base::FlagSet::Outcome::kHelp:
      return 0;
    case qb::base::FlagSet::Outcome::kError:
      return 2;
    case qb::base::FlagSet::Outcome::kOk:
      break;
  }
  int64_t portNumber = 0;
  if (!qb::base::ParseInt64(*port, &portNumber) || portNumber < 0 || portNumber > 65535) {
    std::fprintf(stderr, "qb-test-service: invalid port %s\n", qb::base::Quote(*port).c_str());
    return 2;
  }

  qb::testing::TestService service(static_cast<uint16_t>(portNumber));
  service.SetStrict(*strict);
  service.SetGreeter([&service](const qb::testing::RecordedRequest& handshake) {
    std::string auth = handshake.Header("Authorization").value_or("");
    std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
    std::string id = service.DeviceIdFor(token);
    qb::base::Json welcome = {
        {"type", "welcome"},
        {"data",
         {{"device_id", id.empty() ? qb::testing::TestService::kDeviceId : id},
          {"heartbeat_interval_seconds", 15}}}};
    return std::vector<std::string>{qb::base::EncodeJSON(welcome) + "\n"};
  });
  std::printf("listening on %s\n", service.BaseURL().c_str());
  std::fflush(stdout);

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  while (!gStop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  service.Stop();
  return 0;
}
