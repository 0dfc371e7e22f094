// Job details that every spooler reads the same way: the title, the formats
// it prints and the "dpi" print option.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::spooler {

// The document title of a job without one.
inline constexpr std::string_view kDefaultJobTitle = "Quillbridge job";

// `title`, or "Quillbridge job" when it is empty.
std::string JobTitle(std::string_view title);

// The refusal of a format other than "raw" and "pdf": "<family> agent cannot
// print format " and the format in double quotes, where the family is the
// one this build enrolls with ("windows agent ..." on Windows, the text the
// service knows; "linux agent ..." on Linux).
base::Error UnsupportedFormatError(std::string_view format);

// The "dpi" option's text: the number before the first "x" and, when there
// is one, the number after it ("300", "300x600"). Each is a decimal with an
// optional sign that fits 64 bits; nothing when the first is not one.
struct DPIOption {
  int64_t Horizontal = 0;
  std::optional<int64_t> Vertical;  // absent when there is no "x" or no number after it
};
std::optional<DPIOption> ParseDPIOption(std::string_view text);

}  // namespace qb::spooler
