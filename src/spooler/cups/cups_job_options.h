// The mapping of a job's options to the IPP and PPD attributes of a CUPS
// destination, and of CUPS's printer and job states to the agent's terms.
// Pure functions of their arguments, apart from libcups's table of media names.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spooler/spooler.h"

namespace qb::spooler::cups {

// What a destination accepts, as far as the job options need it. Empty lists
// mean "not known": the matching IPP attribute is then not sent.
struct CupsOffer {
  std::vector<std::string> Media;                        // media-supported keywords
  std::vector<std::string> ColorModes;                   // print-color-mode-supported
  std::vector<std::string> Sides;                        // sides-supported
  std::vector<std::pair<int32_t, int32_t>> Resolutions;  // printer-resolution-supported, dpi
  // PPD option keyword -> its choice keywords; empty for a queue without a PPD.
  std::map<std::string, std::vector<std::string>> PPDChoices;
};

// The job attributes and options of a submission, in a fixed order. Options
// that the destination does not offer are left out, so the job prints with
// the queue's default for them (as an unknown paper does on Windows).
std::vector<std::pair<std::string, std::string>> cupsJobOptions(const SubmitRequest& req,
                                                                const CupsOffer& offer);

// The printer's state as reported to the service: offline when the queue is
// stopped (printer-state 5), not accepting jobs, or a state reason says
// offline or error ("offline-report", "media-empty-error").
bool cupsPrinterOffline(int printerState, bool acceptingJobs, std::string_view stateReasons);

// The SpoolStatus of an IPP job-state (3 pending ... 9 completed).
SpoolStatus cupsJobStatus(int jobState);

}  // namespace qb::spooler::cups
