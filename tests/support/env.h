// Sets and removes environment variables for the rest of the test process, in
// the way base::Getenv reads them on each platform.
#pragma once

#include <string>

#ifdef _WIN32
#include <windows.h>

#include "base/win_strings.h"
#else
#include <cstdlib>
#endif

namespace qb::testing {

inline void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  SetEnvironmentVariableW(base::ToWide(name).value().c_str(), base::ToWide(value).value().c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnv(const std::string& name) {
#ifdef _WIN32
  SetEnvironmentVariableW(base::ToWide(name).value().c_str(), nullptr);
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace qb::testing
