/*
 * Moves string lists, id lists and property maps between C++ values and sd-bus messages, and turns
 * sd-bus's next deadline into a poll time-out. The readers hand back sd-bus's error at once; the
 * writers chain through MessageWriter, so a failure surfaces only when the caller asks for
 * result().
 */
#include "tray/bus_message_sni.h"

#include <time.h>

#include <climits>
#include <cstring>

namespace qb::tray {

base::Error busError(std::string_view call, int r) {
  return base::Error::FromErrno(call, -r);
}

int readStrings(sd_bus_message* m, std::vector<std::string>& out) {
  int r = sd_bus_message_enter_container(m, 'a', "s");
  if (r < 0) return r;
  // Points into the message, so each string is copied out before the next read.
  const char* s = nullptr;
  while ((r = sd_bus_message_read(m, "s", &s)) > 0) out.emplace_back(s);
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int readIDs(sd_bus_message* m, std::vector<int32_t>& out) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(m, 'i', &data, &size);
  if (r < 0) return r;
  out.resize(size / sizeof(int32_t));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(int32_t));
  return 0;
}

MessageWriter& appendValue(MessageWriter& w, const PropertyValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return w.append("v", "s", s->c_str());
  // sd-bus takes a "b" from the variable arguments as an int.
  if (auto* b = std::get_if<bool>(&v)) return w.append("v", "b", static_cast<int>(*b));
  return w.append("v", "i", std::get<int32_t>(v));
}

MessageWriter& appendProperties(MessageWriter& w, const std::vector<Property>& props,
                                const std::vector<std::string>& names) {
  w.open('a', "{sv}");
  for (const auto& p : props) {
    if (!names.empty() && std::find(names.begin(), names.end(), p.name) == names.end()) continue;
    w.open('e', "sv").append("s", p.name);
    appendValue(w, p.value).close();
  }
  return w.close();
}

int pollTimeoutMs(sd_bus* bus) {
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  // sd-bus gives its deadline as an absolute CLOCK_MONOTONIC time in microseconds.
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now =
      static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  if (until <= now) return 0;
  // Rounded up, so poll does not wake just before the deadline: 1500 µs left gives 2 ms.
  return static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, INT_MAX));
}

}  // namespace qb::tray
