/*
 * Supplies the default title, the refusal text for a format and the reading of "dpi" text.
 */
#include "spooler/job_options.h"

#include "base/os_family.h"
#include "base/strings.h"

namespace qb::spooler {

std::string JobTitle(std::string_view title) {
  return std::string(title.empty() ? kDefaultJobTitle : title);
}

base::Error UnsupportedFormatError(std::string_view format) {
  return base::Error::New(std::string(base::kOSFamily) + " agent cannot print format " +
                          base::Quote(format));
}

std::optional<DPIOption> ParseDPIOption(std::string_view text) {
  size_t x = text.find('x');
  DPIOption dpi;
  if (!base::ParseInt64(text.substr(0, x), &dpi.Horizontal)) return std::nullopt;
  int64_t v = 0;
  // Parsing into v first leaves Vertical absent when the second number is bad: "300xabc" still
  // gives 300 horizontally.
  if (x != std::string_view::npos && base::ParseInt64(text.substr(x + 1), &v)) dpi.Vertical = v;
  return dpi;
}

}  // namespace qb::spooler
