// URLs the service names (document addresses, the server URL) and the
// Location references of redirects, resolved against them.
#include "fuzz_support.h"
#include "transport/url.h"

using namespace qb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // "<url>\n<reference>"
  auto parts = fuzz::Split(fuzz::AsText(data, size), '\n', 2);
  const std::string_view url = parts[0], ref = parts[1];
  (void)transport::urlScheme(url);
  (void)transport::redactUrl(url);
  (void)transport::redactUrl(ref);
  auto base = transport::parseUrl(url);
  if (!base.ok()) return 0;
  (void)base->HostHeader();
  (void)base->Origin();
  if (auto creds = transport::urlCredentials(*base)) {
    (void)transport::basicAuthorization(creds->first, creds->second);
  }
  const std::string next = transport::resolveReference(*base, ref);
  if (auto target = transport::parseUrl(next); target.ok()) {
    (void)transport::sameOrigin(*base, *target);
  }
  return 0;
}
