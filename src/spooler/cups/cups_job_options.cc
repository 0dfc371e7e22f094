/*
 * Translates a print request into CUPS options and reads CUPS printer and job states back into the
 * spooler's terms. cupsJobOptions takes each setting from the request's JSON and matches it with
 * what the CupsOffer lists, both as an IPP attribute and as a PPD choice, since a printer may
 * offer either or both. Settings of the wrong JSON type are skipped, as are most values the offer
 * does not list. The two state functions depend on their arguments alone.
 */
#include "spooler/cups/cups_job_options.h"

#include <cups/cups.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/strings.h"
#include "spooler/job_options.h"

namespace qb::spooler::cups {

namespace {

// Returns the list's own entry, so callers send the printer's spelling and not the user's. The
// pointer is valid only as long as the list.
const std::string* findFold(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& s : list) {
    if (base::EqualFold(s, v)) return &s;
  }
  return nullptr;
}

const std::vector<std::string>* ppdOption(const CupsOffer& offer, const std::string& keyword) {
  auto it = offer.PPDChoices.find(keyword);
  return it == offer.PPDChoices.end() ? nullptr : &it->second;
}

// Whether `paper`, as a user spells it, names the PWG media `pwg`: its PWG
// name ("iso_a4_210x297mm"), its PPD name ("A4") or its legacy IPP name
// ("iso-a4"), in any letter case.
bool paperNames(const std::string& pwg, const std::string& paper) {
  if (base::EqualFold(pwg, paper)) return true;
  pwg_media_t* m = pwgMediaForPWG(pwg.c_str());
  // The lookup can return null for an unknown media name, and ppd or legacy can be null for a
  // known one.
  return m && ((m->ppd && base::EqualFold(m->ppd, paper)) ||
               (m->legacy && base::EqualFold(m->legacy, paper)));
}

// "dpi": the number before the first "x" (as the Windows path reads it), and
// the number after it when there is one.
std::optional<std::pair<int32_t, int32_t>> parseDPI(const std::string& text) {
  constexpr int64_t kMaxDPI = 100000;
  std::optional<DPIOption> dpi = ParseDPIOption(text);
  if (!dpi || dpi->Horizontal <= 0 || dpi->Horizontal > kMaxDPI) return std::nullopt;
  int64_t v = dpi->Horizontal;
  // A missing or out-of-range vertical value falls back to the horizontal one, so "600" becomes
  // 600 by 600.
  if (dpi->Vertical && *dpi->Vertical > 0 && *dpi->Vertical <= kMaxDPI) v = *dpi->Vertical;
  return std::make_pair(static_cast<int32_t>(dpi->Horizontal), static_cast<int32_t>(v));
}

std::string resolutionText(int32_t x, int32_t y) {
  return x == y ? std::to_string(x) + "dpi" : std::to_string(x) + "x" + std::to_string(y) + "dpi";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> cupsJobOptions(const SubmitRequest& req,
                                                                const CupsOffer& offer) {
  std::vector<std::pair<std::string, std::string>> out;
  // Zero and negative counts become 1, and this option is sent for raw jobs too.
  out.emplace_back("copies", std::to_string(req.Copies > 1 ? req.Copies : 1));
  // Raw data already holds the printer's own settings.
  if (req.Format != "pdf" || !req.Options || !req.Options->is_object()) return out;
  const base::Json& opts = *req.Options;
  // Adds the first wanted name that the PPD has, so the wanted list is in order of preference.
  // With choices Gray and RGB and a colour job, "color" finds nothing and "rgb" then sends
  // ColorModel=RGB.
  auto ppdChoice = [&](const std::string& keyword, std::initializer_list<std::string_view> wanted) {
    const auto* choices = ppdOption(offer, keyword);
    if (!choices) return;
    for (std::string_view w : wanted) {
      if (const std::string* c = findFold(*choices, w)) {
        out.emplace_back(keyword, *c);
        return;
      }
    }
  };

  if (auto it = opts.find("duplex"); it != opts.end() && it->is_string()) {
    const std::string& d = it->get_ref<const std::string&>();
    // Each value holds the IPP "sides" keyword first and the PPD Duplex choice second.
    static const std::map<std::string, std::pair<std::string, std::string>> kSides = {
        {"none", {"one-sided", "None"}},
        {"long_edge", {"two-sided-long-edge", "DuplexNoTumble"}},
        {"short_edge", {"two-sided-short-edge", "DuplexTumble"}},
    };
    if (auto s = kSides.find(d); s != kSides.end()) {
      if (std::ranges::count(offer.Sides, s->second.first))
        out.emplace_back("sides", s->second.first);
      ppdChoice("Duplex", {s->second.second});
    }
  }
  if (auto it = opts.find("color"); it != opts.end() && it->is_boolean()) {
    bool color = it->get<bool>();
    std::string mode = color ? "color" : "monochrome";
    if (std::ranges::count(offer.ColorModes, mode)) out.emplace_back("print-color-mode", mode);
    if (color) {
      ppdChoice("ColorModel", {"color", "rgb", "cmyk", "rgba", "cmy"});
    } else {
      ppdChoice("ColorModel",
                {"gray", "grayscale", "kgray", "mono", "monochrome", "blackwhite", "black"});
    }
  }
  if (auto it = opts.find("collate"); it != opts.end() && it->is_boolean()) {
    bool collate = it->get<bool>();
    // Sent without consulting the offer, unlike the PPD option that follows.
    out.emplace_back("multiple-document-handling", collate
                                                       ? "separate-documents-collated-copies"
                                                       : "separate-documents-uncollated-copies");
    ppdChoice("Collate", {collate ? "True" : "False"});
  }
  if (auto it = opts.find("paper"); it != opts.end() && it->is_string()) {
    const std::string& paper = it->get_ref<const std::string&>();
    const std::string* media = nullptr;
    // The first media that the user's spelling names wins; media stays null if none does, and the
    // PageSize search below still runs.
    for (const auto& m : offer.Media) {
      if (paperNames(m, paper)) {
        media = &m;
        break;
      }
    }
    if (media) out.emplace_back("media", *media);
    if (const auto* sizes = ppdOption(offer, "PageSize")) {
      const std::string* choice = findFold(*sizes, paper);
      // Runs only when no PPD size has the user's spelling. Each size is mapped to its PWG name,
      // so paper "iso_a4_210x297mm" finds the PPD choice "A4".
      for (size_t i = 0; !choice && i < sizes->size(); ++i) {
        pwg_media_t* m = pwgMediaForPPD((*sizes)[i].c_str());
        if (m && ((media && *media == m->pwg) || paperNames(m->pwg, paper))) choice = &(*sizes)[i];
      }
      if (choice) out.emplace_back("PageSize", *choice);
    }
  }
  if (auto it = opts.find("dpi"); it != opts.end() && it->is_string()) {
    if (auto dpi = parseDPI(it->get_ref<const std::string&>())) {
      for (const auto& r : offer.Resolutions) {
        // Both axes must match exactly; no nearest resolution is picked.
        if (r == *dpi) {
          out.emplace_back("printer-resolution", resolutionText(r.first, r.second));
          break;
        }
      }
      // PPDs name resolutions "600dpi" or "1200x600dpi".
      ppdChoice("Resolution",
                {resolutionText(dpi->first, dpi->second),
                 std::to_string(dpi->first) + "x" + std::to_string(dpi->second) + "dpi"});
    }
  }
  return out;
}

bool cupsPrinterOffline(int printerState, bool acceptingJobs, std::string_view stateReasons) {
  if (printerState == IPP_PSTATE_STOPPED || !acceptingJobs) return true;
  size_t start = 0;
  // Walks the comma-separated reasons. The last one sets end to the string's size, so start moves
  // past it and the loop ends. An empty string gives one empty reason, which matches nothing.
  while (start <= stateReasons.size()) {
    size_t end = stateReasons.find(',', start);
    if (end == std::string_view::npos) end = stateReasons.size();
    std::string_view reason = base::TrimSpace(stateReasons.substr(start, end - start));
    // Only the "-error" severity counts: "media-jam-error" means offline, while
    // "toner-low-warning" does not.
    bool isError = reason.size() >= 6 && reason.substr(reason.size() - 6) == "-error";
    if (isError || reason.find("offline") != std::string_view::npos) return true;
    start = end + 1;
  }
  return false;
}

// Unknown state values also fall into the default and count as pending, so such a job is not
// treated as finished.
SpoolStatus cupsJobStatus(int jobState) {
  switch (jobState) {
    case IPP_JSTATE_PROCESSING:
      return SpoolStatus::kPrinting;
    case IPP_JSTATE_COMPLETED:
      return SpoolStatus::kDone;
    case IPP_JSTATE_CANCELED:
      return SpoolStatus::kCanceled;
    case IPP_JSTATE_ABORTED:
      return SpoolStatus::kAborted;
    default:  // pending, held, stopped (a printer out of paper stops here)
      return SpoolStatus::kPending;
  }
}

}  // namespace qb::spooler::cups
