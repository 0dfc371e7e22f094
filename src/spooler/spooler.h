// The agent core's only view of the machine's print system, and the contract
// every backend keeps (the Windows spooler and CUPS today; a third one reads
// this, not their code).
//
// Handles. A submitted job is named by a spool handle, "<job ID>:<printer>"
// (handle.h: FormatHandle, ParseHandle), which the core stores in the job
// ledger and hands back to Status, Statuses and Cancel, possibly in a later
// process: a handle must stay meaningful across restarts of the agent. The
// core never reads inside it.
//
// Printers. Only the machine's own printers are printed to: a name the last
// ListPrinters did not return is looked for in one fresh listing and, still
// missing, refused before the platform resolves it (a name such as
// "\\host\x", or a printer advertised on the network, must never be
// reached through the agent).
//
// Threads and time. Every operation may be called from several tasks at once
// (job tasks, the status sweep, the inventory task). Every call may block on
// the print system (a hung driver, a frozen server) and returns as soon as it
// can once `ctx` ends, with an error that wraps ctx's; where the platform
// cannot be interrupted (a driver call in progress), the call returns at its
// next step. The core bounds each call by its own limits and keeps a call that
// never returns from holding back other printers.
//
// Errors. A failure is an error value naming the step and wrapping the
// platform's reason; a spooler that cannot be reached is an error, never a
// status: in particular never kRemoved or kDone, which the core takes as the
// job's outcome.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace qb::spooler {

// FindByTag of a spooler that keeps no tags.
extern const base::Error ErrNoTagLookup;

enum class SpoolStatus {
  kPending = 0,   // exists and is not printing (queued, spooling, paused, in error)
  kPrinting = 1,  // the spooler reports it printing
  kDone = 2,      // complete, printed, deleted, or no longer known to the spooler
  // Ended without printing. Only spoolers that can tell such a job from a
  // finished one report these (CUPS can; the Windows spooler cannot).
  kCanceled = 3,  // canceled at the printer or by another user of the spooler
  kAborted = 4,   // aborted by the spooler (a filter or backend failed)
  // Gone together with its printer: the printer was deleted while the job
  // waited in it, and the spooler purged the job with it. No evidence that
  // anything printed.
  kRemoved = 5,
};

struct SubmitRequest {
  std::string PrinterSystemName;
  std::string Title;  // may be empty
  int64_t Copies = 1;
  std::string Format;                 // "raw" or "pdf"
  std::optional<base::Json> Options;  // the dispatch's print options, may be absent
  std::string Path;                   // staged document, readable until Submit returns
  // Kept by the spooler with the job where it has room for it, so that
  // FindByTag finds the job again from another process; may be empty.
  std::string Tag;
};

struct DiscoveredPrinter {
  std::string SystemName;
  std::string State;                       // "online" or "offline"
  std::optional<base::Json> Capabilities;  // absent when the driver could not be read
};

class Spooler {
 public:
  virtual ~Spooler() = default;
  // Deletes the job from the spooler's queue. Fails for a malformed handle
  // and for a job the spooler no longer has (finished, or never known): the
  // caller asks Status to tell which. A backend that reaches the job through
  // the handle's printer refuses a printer that is not the machine's.
  virtual base::Error Cancel(const base::ContextPtr& ctx, const std::string& handle) = 0;
  // The machine's own printers, each with its state and, where the driver
  // can be read, its capabilities. An empty list, not an error, when the
  // machine has no printers; an error when the spooler cannot be asked (the
  // core must not take every printer for deleted then).
  virtual base::Result<std::vector<DiscoveredPrinter>> ListPrinters(
      const base::ContextPtr& ctx) = 0;
  // Where the job stands. A job the spooler no longer has is kDone when its
  // printer still exists (it finished and was purged) and kRemoved when the
  // printer is gone with it (or is not one of the machine's); a malformed
  // handle and an unreachable spooler are errors.
  virtual base::Result<SpoolStatus> Status(const base::ContextPtr& ctx,
                                           const std::string& handle) = 0;
  // The status of each handle, in the order given; a query that fails fails
  // only its own entry. This default asks Status once per handle; a spooler
  // that can list a queue's jobs in one request answers a queue at once.
  virtual std::vector<base::Result<SpoolStatus>> Statuses(const base::ContextPtr& ctx,
                                                          const std::vector<std::string>& handles);
  // Spools the staged document on the request's printer and returns the
  // handle of the created job. Formats "raw" and "pdf" (exact case); any
  // other fails with UnsupportedFormatError. A `ctx` that ends before the
  // job exists spools nothing; one that ends while the document is being
  // sent deletes the partial job, and the error wraps ctx's.
  virtual base::Result<std::string> Submit(const base::ContextPtr& ctx,
                                           const SubmitRequest& req) = 0;
  // The handle of the job on `printer` submitted with `tag`, finished or
  // not, or nothing when there is none. Spoolers that keep no tag fail with
  // ErrNoTagLookup.
  virtual base::Result<std::optional<std::string>> FindByTag(const base::ContextPtr& ctx,
                                                             const std::string& printer,
                                                             const std::string& tag);
};

// The platform's spooler: the Windows spooler on Windows, CUPS where libcups
// is available.
base::Result<std::shared_ptr<Spooler>> NewPlatformSpooler(base::LoggerPtr logger);

}  // namespace qb::spooler
