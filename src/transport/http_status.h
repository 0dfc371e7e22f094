// HTTP status texts and the error of a failed request, shared by the HTTP
// transports of every platform.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::transport {

// 301, 302, 303, 307, 308.
bool isRedirectStatus(int status);

// "404 Not Found": the code and the reason as sent, or the standard reason
// when none was sent (HTTP/2 has none).
std::string statusText(int status, std::string_view reason);
// The standard reason phrase, empty for unknown codes.
std::string_view standardReason(int status);

// "<METHOD> \"<url>\": <cause>", keeping `cause` reachable.
base::Error requestError(std::string_view method, std::string_view url, const base::Error& cause);
// requestError of a request that outlived its time limit: the cause reads
// "request time limit exceeded (<limit>)" and is ErrHttpTimeout.
base::Error requestTimeoutError(std::string_view method, std::string_view url,
                                std::chrono::nanoseconds limit);

}  // namespace qb::transport
