// The update check: fetches the release "sidecar" JSON that the release
// process publishes, validates it and compares versions. Nothing is
// downloaded or installed; the tray only offers the release's download
// address.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "transport/http.h"

namespace qb::update {

// Overall time limit of the default client.
inline constexpr std::chrono::seconds kCheckTimeout{15};
// Most bytes of the sidecar that are read; a JSON value running past them
// fails to decode.
inline constexpr size_t kMaxSidecarBytes = 65536;

// The sidecar's content. Missing keys leave fields empty or 0; other keys are
// ignored. Only Version and URL are used here.
struct Release {
  std::string Version;    // "version": "vX.Y.Z"
  std::string BuildDate;  // "build_date", as published
  std::string SHA256;     // "sha256", as published
  int64_t Size = 0;       // "size", bytes of the download
  std::string URL;        // "url": the download address, always https://
};

class Checker {
 public:
  std::string URL;      // sidecar address; empty means the built-in one
  std::string Current;  // running version, sent as User-Agent "qbagent/<Current>"
  std::shared_ptr<transport::HttpClient> HTTP;  // none: a client with kCheckTimeout

  // One fetch, no retries and no state kept between calls. Errors:
  //   "fetch <url>: <cause>"                    transport failure or ctx ended
  //   "fetch <url>: unexpected status <status>" any status but 200
  //   "decode <url>: <cause>"                   not JSON within kMaxSidecarBytes
  //   "<url>: \"<v>\" is not a vX.Y.Z version"
  //   "<url>: download url \"<u>\" is not https"
  // and, unchanged, the error of a malformed address.
  base::Result<Release> Check(const base::ContextPtr& ctx) const;
};

// Major, minor and patch of "vX.Y.Z" or "X.Y.Z" (white space around allowed,
// only a lower-case "v", each part a non-negative decimal that fits int64);
// nothing for any other text.
std::optional<std::array<int64_t, 3>> parseVersion(std::string_view text);

// Whether both are versions and candidate is strictly greater, part by part.
bool Newer(std::string_view current, std::string_view candidate);

}  // namespace qb::update
