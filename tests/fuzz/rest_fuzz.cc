// The service's REST replies: the enrollment answer, API error bodies and
// document downloads, as the agent's client decodes them.
#include "agent/client.h"
#include "fuzz_support.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the status, the rest is the body.
  auto http = std::make_shared<fuzz::CannedHttp>(fuzz::StatusFrom(data[0]),
                                                 std::string(fuzz::AsText(data + 1, size - 1)));
  static const base::ContextPtr ctx = base::Context::Background();
  auto client = agent::Client::New("https://api.example.test/", "", "v0.0.0", http);
  if (auto enrolled = client->Enroll(ctx, "qbe_token", "host", "linux", "12"); !enrolled.ok()) {
    // An API error is only ever one that names its code.
    const auto* api = enrolled.error().As<agent::apiError>();
    if (api && api->Code.empty()) __builtin_trap();
  }
  (void)client->SyncPrinters(ctx, {agent::reportedPrinter{"P", "online", std::nullopt}});
  (void)client->FetchInlineContent(ctx, "job/1");
  return 0;
}
