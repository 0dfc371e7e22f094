// CupsSpooler: the Spooler of a CUPS server (Linux, macOS).
//
// It talks to the server that libcups is configured for (CUPS_SERVER, the
// client.conf, or the local socket), one connection per call, so calls from
// several tasks share nothing. Spool handles are "<CUPS job id>:<destination>",
// the same shape as the Windows spooler's.
//
// Raw documents go to the queue as application/vnd.cups-raw and the queue
// makes the copies; PDF documents go as application/pdf and CUPS renders them,
// with the job's options as IPP attributes plus, for a queue driven by a PPD,
// the PPD's own option names (some PPD filters ignore the IPP ones).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spooler/spooler.h"

namespace qb::agent {

class CupsSpooler : public Spooler {
 public:
  explicit CupsSpooler(base::LoggerPtr log);

  // Fails when the job is unknown to the server or already finished.
  base::Error Cancel(const base::ContextPtr& ctx, const std::string& handle) override;
  // Every destination of the server (instances of a user's lpoptions are left
  // out: they are not queues). A destination whose capabilities cannot be
  // read is listed without them.
  base::Result<std::vector<DiscoveredPrinter>> ListPrinters(const base::ContextPtr& ctx) override;
  // kPending (pending, held, stopped), kPrinting (processing), kDone
  // (completed, or purged from the server's history), kCanceled, kAborted.
  base::Result<SpoolStatus> Status(const base::ContextPtr& ctx, const std::string& handle) override;
  // "raw" and "pdf" (exact case); any other format is refused.
  base::Result<std::string> Submit(const base::ContextPtr& ctx, const SubmitRequest& req) override;

 private:
  base::LoggerPtr log_;
};

// ---- Pure mappings, exposed for the tests ----------------------------------

// What a destination accepts, as far as the job options need it. Empty lists
// mean "not known": the matching IPP attribute is then not sent.
struct cupsOffer {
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
                                                                const cupsOffer& offer);

// The printer's state as reported to the service: offline when the queue is
// stopped (printer-state 5), not accepting jobs, or a state reason says
// offline or error ("offline-report", "media-empty-error").
bool cupsPrinterOffline(int printerState, bool acceptingJobs, std::string_view stateReasons);

// The SpoolStatus of an IPP job-state (3 pending ... 9 completed).
SpoolStatus cupsJobStatus(int jobState);

}  // namespace qb::agent
