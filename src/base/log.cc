/*
 * Builds each log record as one line of key=value pairs and passes it to a sink. Log drops records
 * below the minimum level, formats the rest without holding the lock, and locks only to copy the
 * clock and to call the sink. Loggers made by With point to the same Shared, so sink, clock and
 * minimum are common to the whole family, while each logger keeps its own list of fixed
 * attributes.
 */
#include "base/log.h"

#include <cstdio>
#include <ctime>

#include "base/mutex.h"
#include "base/stdio.h"
#include "base/strings.h"

namespace qb::base {

struct Logger::Shared {
  Shared(Sink s, Level m)
      : sink(std::move(s)), min(m), clock([] { return std::chrono::system_clock::now(); }) {}

  // Guards sink and clock, and orders the lines: held while the sink writes,
  // so a sink's own lock (the tray's log file) comes after it.
  Mutex mu;
  Sink sink GUARDED_BY(mu);
  Level min;  // set at creation, then only read
  WallClock clock GUARDED_BY(mu);
};

namespace {

const char* levelName(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Tries growing precision until the text reads back as the same double, so 0.1 prints as 0.1 and
// not with 17 digits. Seventeen significant digits are enough for every finite double; NaN equals
// nothing, so it runs through all the rounds.
std::string formatDouble(double d) {
  char buf[64];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof(buf), "%.*g", prec, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March counts as month 0 and February as 11. For 1970-01-01 the year is 1969, doy is 306, doe
  // is 135080 and era is 4, and 4 * 146097 + 135080 - 719468 gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

std::string LogValue::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return formatDouble(d); }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
    std::string operator()(const Error& e) const { return e ? e.Message() : "<nil>"; }
  };
  return std::visit(Visitor{}, v_);
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms / 1000;
  int millis = static_cast<int>(ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms becomes second -1
  // with 999 ms.
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &tt);
#else
  localtime_r(&tt, &local);
#endif
  // The offset is the local calendar time read as UTC minus the instant.
  int64_t asUtc = daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                static_cast<unsigned>(local.tm_mday)) *
                      86400 +
                  local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
  int64_t offset = asUtc - secs;
  char buf[64];
  int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec, millis);
  std::string out(buf, static_cast<size_t>(n));
  if (offset == 0) {
    out += 'Z';
  } else {
    char sign = offset < 0 ? '-' : '+';
    int64_t a = offset < 0 ? -offset : offset;
    // An offset of -12600 seconds gives "-03:30"; the sign is taken off first so that both parts
    // print without one.
    std::snprintf(buf, sizeof(buf), "%c%02d:%02d", sign, static_cast<int>(a / 3600),
                  static_cast<int>((a % 3600) / 60));
    out += buf;
  }
  return out;
}

void AppendLogPair(std::string& line, std::string_view key, std::string_view value) {
  // The first pair gets no leading space, so a new record must start from an empty line.
  if (!line.empty()) line += ' ';
  if (NeedsLogQuoting(key)) {
    line += Quote(key);
  } else {
    line += key;
  }
  line += '=';
  if (NeedsLogQuoting(value)) {
    line += Quote(value);
  } else {
    line += value;
  }
}

Logger::Logger(std::shared_ptr<Shared> shared, std::vector<Attr> attrs)
    : shared_(std::move(shared)), attrs_(std::move(attrs)) {}

std::shared_ptr<Logger> Logger::New(Sink sink, Level min) {
  return std::make_shared<Logger>(std::make_shared<Shared>(std::move(sink), min),
                                  std::vector<Attr>{});
}

std::shared_ptr<Logger> Logger::Default() {
  static std::shared_ptr<Logger> def = New([](std::string_view s) { WriteStderr(s); });
  return def;
}

// Copies the fixed attributes, leaving this logger unchanged. Later ones are appended and repeated
// keys are kept.
std::shared_ptr<Logger> Logger::With(std::vector<Attr> attrs) const {
  std::vector<Attr> all = attrs_;
  for (auto& a : attrs) all.push_back(std::move(a));
  return std::make_shared<Logger>(shared_, std::move(all));
}

// Changes the clock of every logger that shares this state, including those made earlier by With.
void Logger::SetClockForTesting(WallClock clock) {
  MutexLock lock(shared_->mu);
  shared_->clock = std::move(clock);
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  // Reading min without the lock is fine because it never changes after construction.
  if (static_cast<int>(level) < static_cast<int>(shared_->min)) return;
  std::string line;
  line.reserve(128);
  WallClock clock;
  {
    MutexLock lock(shared_->mu);
    // Copied so that the clock runs outside the lock.
    clock = shared_->clock;
  }
  AppendLogPair(line, "time", FormatLogTime(clock()));
  AppendLogPair(line, "level", levelName(level));
  AppendLogPair(line, "msg", msg);
  for (const auto& a : attrs_) AppendLogPair(line, a.key, a.value.Text());
  for (const auto& a : attrs) AppendLogPair(line, a.key, a.value.Text());
  line += '\n';
  // The sink runs under this non-recursive lock, so it must not log through a logger of the same
  // family.
  MutexLock lock(shared_->mu);
  shared_->sink(line);
}

}  // namespace qb::base
