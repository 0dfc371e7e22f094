#include <cstdint>
#include <random>
#include <string>

#include "base/file.h"
#include "base/mutex.h"

namespace qb::base {

std::string RandomNameDigits() {
  static Mutex mu;  // guards source, which is not thread-safe
  static std::random_device source GUARDED_BY(mu);
  MutexLock lock(mu);
  uint64_t n = (static_cast<uint64_t>(source()) << 32) | source();
  return std::to_string(n % 10000000000ULL);
}

}  // namespace qb::base
