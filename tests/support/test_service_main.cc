// The test service as a program of its own, for the demo and the end-to-end
// test:
//   qb-test-service [-port N] [-strict] [-state FILE]
// prints "listening on http://127.0.0.1:<port>" and serves until interrupted.
// Besides the agent API it offers POST /v1/enrollment_tokens and the control
// endpoints PUT /_control/jobs/<job id>/content (body: the document that the
// agent then downloads for an inline job), POST /_control/dispatch,
// POST /_control/cancel (body: the message data), POST /_control/close (body:
// {"code":N,"reason":"..."}), POST /_control/revoke (forget every device
// token) and GET /_control/statuses (the job.status data received).
//
// With -state, the enrolled devices are kept in FILE, so a service that is
// stopped and started again on the same port still accepts the agent.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <thread>

#include "base/file.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "support/test_service.h"

namespace {

std::atomic<bool> gStop{false};

void onSignal(int) {
  gStop = true;
}

qb::base::Error loadDevices(const std::string& path, qb::testing::TestService& service) {
  if (!qb::base::FileSize(path)) return {};  // a first run
  auto text = qb::base::ReadFile(path);
  if (!text.ok()) return text.error();
  auto devices = qb::base::ParseJSON(*text);
  if (!devices.ok() || !devices->is_object()) {
    return qb::base::Error::New(path + " does not hold a JSON object of device tokens");
  }
  for (const auto& [token, id] : devices->items()) {
    if (id.is_string()) service.AddDevice(token, id.get<std::string>());
  }
  return {};
}

// Written whole and renamed into place, so a service killed mid-write leaves
// the previous file. Device tokens are credentials: owner-only.
qb::base::Error saveDevices(const std::string& path,
                            const std::map<std::string, std::string>& devices) {
  qb::base::Json j = qb::base::Json::object();
  for (const auto& [token, id] : devices) j[token] = id;
  std::string tmp = path + ".tmp";
  if (auto err = qb::base::WriteFile(tmp, qb::base::EncodeJSON(j), 0600)) return err;
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    return qb::base::Error::FromErrno("rename " + tmp, errno);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  qb::base::FlagSet flags("qb-test-service");
  std::string* port = flags.String("port", "0", "port on 127.0.0.1 (0: any free port)");
  bool* strict = flags.Bool("strict", false, "accept only issued enrollment and device tokens");
  std::string* state =
      flags.String("state", "", "file that keeps enrolled devices across restarts");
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
  if (!state->empty()) {
    if (auto err = loadDevices(*state, service)) {
      std::fprintf(stderr, "qb-test-service: load %s: %s\n", state->c_str(), err.Message().c_str());
      return 1;
    }
  }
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
  std::map<std::string, std::string> saved = service.Devices();
  while (!gStop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (state->empty()) continue;
    auto devices = service.Devices();
    if (devices == saved) continue;
    if (auto err = saveDevices(*state, devices)) {
      std::fprintf(stderr, "qb-test-service: save %s: %s\n", state->c_str(), err.Message().c_str());
    } else {
      saved = std::move(devices);
    }
  }
  service.Stop();
  return 0;
}
