#include <cstdint>
#include <mutex>
#include <random>
#include <string>

#include "base/file.h"

namespace qb::base {

std::string RandomNameDigits() {
  static std::mutex mu;
  static std::random_device source;
  std::lock_guard<std::mutex> lock(mu);
  uint64_t n = (static_cast<uint64_t>(source()) << 32) | source();
  return std::to_string(n % 10000000000ULL);
}

}  // namespace qb::base
