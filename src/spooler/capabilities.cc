/*
 * Turns a PrinterCapabilities into the JSON map for the inventory, leaving out the list keys whose
 * lists are empty.
 */
#include "spooler/capabilities.h"

#include <map>

namespace qb::spooler {

base::Json CapabilitiesJson(const PrinterCapabilities& caps) {
  // Keys are inserted in ascending byte order.
  base::Json m = base::Json::object();
  m["collate"] = caps.Collate;
  m["color"] = caps.Color;
  m["copies_max"] = caps.MaxCopies > 0 ? static_cast<int64_t>(caps.MaxCopies) : kDefaultCopiesMax;
  m["custom_paper_size"] = false;
  if (!caps.Resolutions.empty()) {
    base::Json dpis = base::Json::array();
    for (const auto& [x, y] : caps.Resolutions) {
      // Equal axes give "600", unequal ones "1200x600".
      dpis.push_back(x == y ? std::to_string(x) : std::to_string(x) + "x" + std::to_string(y));
    }
    m["dpis"] = std::move(dpis);
  }
  m["duplex"] = caps.Duplex;
  if (!caps.PaperNames.empty()) {
    // std::map orders by unsigned bytes; a later duplicate name wins.
    std::map<std::string, base::Json> sorted;
    for (size_t i = 0; i < caps.PaperNames.size(); ++i) {
      base::Json v = nullptr;
      // Names and sizes are paired by index; a name beyond the end of PaperSizes keeps null as its
      // value.
      if (i < caps.PaperSizes.size()) {
        v = base::Json::array({caps.PaperSizes[i].first, caps.PaperSizes[i].second});
      }
      sorted[caps.PaperNames[i]] = std::move(v);
    }
    base::Json papers = base::Json::object();
    // Inserting from the sorted map gives the paper names their ascending order.
    for (auto& [name, v] : sorted) papers[name] = std::move(v);
    m["papers"] = std::move(papers);
  }
  if (!caps.Bins.empty()) m["trays"] = caps.Bins;
  return m;
}

}  // namespace qb::spooler
