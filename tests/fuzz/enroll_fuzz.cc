// The enrollment page's requests (method, path, Origin and Host, the form in
// the body or the query) and the service's answer to the enroll call.
#include "fuzz_support.h"
#include "tray/enroll.h"

using namespace qb;

namespace {

// The route the local server gives the page; every other path is a 404.
constexpr std::string_view kPath = "/enroll-00112233445566778899aabbccddeeff";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // "<method>\n<target>\n<Host>\n<Origin>\n<Content-Type>\n<status byte><enroll answer>\n<body>"
  auto f = fuzz::Split(fuzz::AsText(data, size), '\n', 7);
  tray::ServerRequest req;
  req.method = std::string(f[0]);
  req.target = std::string(f[1]);
  req.headers = {{"Host", std::string(f[2])},
                 {"Origin", std::string(f[3])},
                 {"Content-Type", std::string(f[4])}};
  req.body = std::string(f[6]);
  req.ctx = base::Context::Background();
  std::string_view path = req.target;
  if (path.substr(0, path.find('?')) != kPath) return 0;

  static const std::string configPath = fuzz::ScratchPath("enrolled.json");
  tray::Enroller e;
  e.ServerURL = "https://api.example.test";
  e.ConfigPath = configPath;
  e.Version = "v0.0.0";
  e.Hostname = "host";
  std::string_view answer = f[5];
  const int status = answer.empty() ? 200 : fuzz::StatusFrom(static_cast<uint8_t>(answer[0]));
  if (!answer.empty()) answer.remove_prefix(1);
  e.SetHttpClientForTesting(std::make_shared<fuzz::CannedHttp>(status, std::string(answer)));
  tray::ServerResponse resp = e.handle(req);
  if (resp.status != 200 && resp.status != 403 && resp.status != 405) __builtin_trap();
  (void)base::RemoveFile(configPath);
  return 0;
}
