/*
 * Walks the answer's flat attribute list once, gathering one queue's values in locals that become
 * a map entry at each group boundary, so the order of attributes within a group does not matter.
 */
#include "spooler/cups/cups_queues.h"

#include <string_view>

namespace qb::spooler::cups {

std::map<std::string, std::string> OwnQueues(ipp_t* answer) {
  std::map<std::string, std::string> out;
  if (answer == nullptr) return out;
  std::string name, makeAndModel, device, type, changed;
  bool temporary = false, discovered = false;
  auto flush = [&] {
    if (!name.empty() && !temporary && !discovered) {
      // With a change time present, a new model, device or type alone also alters the string, and
      // ListPrinters then reads the capabilities again.
      out[name] =
          changed.empty() ? "" : changed + "\n" + makeAndModel + "\n" + device + "\n" + type;
    }
    // Without this reset, a queue lacking an attribute would inherit the previous queue's value.
    name.clear();
    makeAndModel.clear();
    device.clear();
    type.clear();
    changed.clear();
    temporary = discovered = false;
  };
  for (ipp_attribute_t* a = ippFirstAttribute(answer); a != nullptr; a = ippNextAttribute(answer)) {
    // Each queue is a group of its own, ended by a separator.
    if (ippGetGroupTag(a) != IPP_TAG_PRINTER || ippGetName(a) == nullptr) {
      flush();
      continue;
    }
    std::string_view attr = ippGetName(a);
    auto text = [a] {
      const char* v = ippGetString(a, 0, nullptr);
      return std::string(v ? v : "");
    };
    if (attr == "printer-name") {
      name = text();
    } else if (attr == "printer-make-and-model") {
      makeAndModel = text();
    } else if (attr == "device-uri") {
      device = text();
    } else if (attr == "printer-type") {
      int bits = ippGetInteger(a, 0);
      type = std::to_string(bits);
      discovered = (bits & CUPS_PRINTER_DISCOVERED) != 0;
    } else if (attr == "printer-config-change-time") {
      changed = std::to_string(ippGetInteger(a, 0));
    } else if (attr == "printer-is-temporary") {
      temporary = ippGetBoolean(a, 0) != 0;
    }
  }
  // The last group may end without a separator; if it had one, the name is already empty and
  // nothing is added.
  flush();
  return out;
}

}  // namespace qb::spooler::cups
