// A field of /proc/self/status (Linux) for the benchmarks' figures.
#pragma once

#include <fstream>
#include <string>

namespace qb::bench {

// The number after `key` ("VmRSS:", "VmHWM:", "Threads:"), or -1.
inline long ProcStatusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

}  // namespace qb::bench
