// The process logger: one line per record,
//   time=<RFC 3339 local, ms> level=<LEVEL> msg=<message> key=value ...
// with values quoted only when they need it. A derived logger (With) carries
// fixed attributes written before those of each call. Records below the
// minimum level are dropped; every record is one write under one lock, so
// lines of concurrent tasks never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qb::base {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One attribute value. Integers, booleans, durations and errors are rendered
// in their own way; an error attribute holding the empty error prints <nil>.
class LogValue {
 public:
  LogValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  LogValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  LogValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  LogValue(bool b) : v_(b) {}                           // NOLINT
  template <class I,
            std::enable_if_t<
                std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  LogValue(I i) : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          std::is_unsigned_v<I>,
                                      int> = 0>
  LogValue(I i) : v_(static_cast<uint64_t>(i)) {}  // NOLINT
  LogValue(double d) : v_(d) {}                    // NOLINT
  template <class Rep, class Period>
  LogValue(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  LogValue(Error e) : v_(std::move(e)) {}  // NOLINT

  // The value as written, before quoting.
  std::string Text() const;

 private:
  std::variant<std::string, bool, int64_t, uint64_t, double, std::chrono::nanoseconds, Error> v_;
};

struct Attr {
  std::string key;
  LogValue value;
};

class Logger {
 public:
  // Receives one whole line (ending in "\n") per record, under the logger's lock.
  using Sink = std::function<void(std::string_view)>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  static std::shared_ptr<Logger> New(Sink sink, Level min = Level::kInfo);
  // A logger writing to standard error; the process-wide default.
  static std::shared_ptr<Logger> Default();

  // A logger with the same output and extra fixed attributes.
  std::shared_ptr<Logger> With(std::vector<Attr> attrs) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  // For tests: a fixed clock for the "time" attribute.
  void SetClockForTesting(WallClock clock);

  struct Shared;
  explicit Logger(std::shared_ptr<Shared> shared, std::vector<Attr> attrs);

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<Attr> attrs_;
};

using LoggerPtr = std::shared_ptr<Logger>;

// `t` in local time as RFC 3339 with milliseconds and the UTC offset ("Z" at
// offset zero): 2026-12-16T07:03:04.120+01:00.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// Appends one "key=value" pair, quoting the value when needed.
void AppendLogPair(std::string& line, std::string_view key, std::string_view value);

}  // namespace qb::base
