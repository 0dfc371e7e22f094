// The update check's response: the release sidecar and its version.
#include "fuzz_support.h"
#include "update/update.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the status and the rest is the body, so one byte gives an empty body,
  // while with none size - 1 would wrap.
  if (size == 0) return 0;
  update::Checker checker;
  checker.URL = "https://downloads.example.test/qbagent-latest.json";
  checker.Current = "v0.1.10";
  checker.HTTP = std::make_shared<fuzz::CannedHttp>(fuzz::StatusFrom(data[0]),
                                                    std::string(fuzz::AsText(data + 1, size - 1)));
  static const base::ContextPtr ctx = base::Context::Background();
  auto release = checker.Check(ctx);
  if (!release.ok()) return 0;
  // A release that Check accepts must carry a version that parses, since Newer compares it next.
  if (!update::parseVersion(release->Version)) __builtin_trap();
  (void)update::Newer(checker.Current, release->Version);
  (void)update::Newer(release->Version, checker.Current);
  return 0;
}
