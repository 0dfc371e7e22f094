// sd-bus handles and message helpers of the status-notifier tray: owned
// handles, a writer that keeps the first failure, and the a{sv} property maps
// dbusmenu speaks in.
#pragma once

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace qb::tray {

// Closing without a flush: a daemon that stopped reading must not hold up Quit.
struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus returns failures as negative errno values.
base::Error busError(std::string_view call, int r);

// Appends to a message, keeping the first failure: later calls do nothing,
// and result() reports it once the message is built.
class MessageWriter {
 public:
  explicit MessageWriter(sd_bus_message* m) : m_(m) {}

  MessageWriter& open(char type, const char* contents) {
    if (r_ >= 0) r_ = sd_bus_message_open_container(m_, type, contents);
    return *this;
  }
  MessageWriter& close() {
    if (r_ >= 0) r_ = sd_bus_message_close_container(m_);
    return *this;
  }
  template <class... Args>
  MessageWriter& append(const char* types, Args... args) {
    if (r_ >= 0) r_ = sd_bus_message_append(m_, types, args...);
    return *this;
  }
  MessageWriter& appendArray(char type, const void* data, size_t size) {
    if (r_ >= 0) r_ = sd_bus_message_append_array(m_, type, data, size);
    return *this;
  }
  int result() const { return r_ < 0 ? r_ : 0; }

 private:
  sd_bus_message* m_;
  int r_ = 0;
};

// Read an "as" or an "ai" argument; sd-bus's negative errno on failure.
int readStrings(sd_bus_message* m, std::vector<std::string>& out);
int readIDs(sd_bus_message* m, std::vector<int32_t>& out);

using PropertyValue = std::variant<std::string, bool, int32_t>;
struct Property {
  const char* name;
  PropertyValue value;
};

// The value as a variant ("v").
MessageWriter& appendValue(MessageWriter& w, const PropertyValue& v);
// The a{sv} of `props`, only those `names` holds when it holds any.
MessageWriter& appendProperties(MessageWriter& w, const std::vector<Property>& props,
                                const std::vector<std::string>& names);

// How long poll may wait before sd-bus has a time-out to handle: -1 for no
// limit.
int pollTimeoutMs(sd_bus* bus);

// A fixed text property, written where the vtable names it.
template <size_t N>
struct Text {
  constexpr Text(const char (&s)[N]) { std::copy_n(s, N, text); }  // NOLINT: implicit by design
  char text[N];
};

template <Text value>
int textProperty(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                 sd_bus_error*) {
  return sd_bus_message_append(reply, "s", value.text);
}

}  // namespace qb::tray
