// The operating-system family of this build, in the service's words.
#pragma once

#include <string_view>

namespace qb::base {

#if defined(_WIN32)
inline constexpr std::string_view kOSFamily = "windows";
#elif defined(__APPLE__)
inline constexpr std::string_view kOSFamily = "darwin";
#else
inline constexpr std::string_view kOSFamily = "linux";
#endif

}  // namespace qb::base
