// A printer's capabilities in the shape the printer inventory reports them,
// whichever print system they were read from.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qb::spooler {

// What a printer offers. An empty list means that the print system reported
// nothing for that capability or that the query failed.
struct PrinterCapabilities {
  std::vector<std::string> PaperNames;                  // the print system's order
  std::vector<std::pair<int32_t, int32_t>> PaperSizes;  // width, height in 0.1 mm
  std::vector<std::string> Bins;
  std::vector<std::pair<int32_t, int32_t>> Resolutions;  // x, y dpi
  int32_t MaxCopies = 0;  // as reported; 0 or negative when the system gives none
  bool Duplex = false;
  bool Color = false;
  bool Collate = false;
};

// The copies ceiling reported when the print system gives none.
inline constexpr int64_t kDefaultCopiesMax = 999;

// The capability map that the printer sync reports (keys in ascending byte
// order, the paper names too).
base::Json CapabilitiesJson(const PrinterCapabilities& caps);

}  // namespace qb::spooler
