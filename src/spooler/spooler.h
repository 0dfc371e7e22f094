// The agent core's only view of the machine's print system.
//
// A submitted job is named by an opaque spool handle that the core stores and
// hands back to Status and Cancel. Every operation may be called from several
// tasks at once (job tasks and the inventory task).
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
  virtual base::Error Cancel(const base::ContextPtr& ctx, const std::string& handle) = 0;
  // An empty list, not an error, when the machine has no printers.
  virtual base::Result<std::vector<DiscoveredPrinter>> ListPrinters(
      const base::ContextPtr& ctx) = 0;
  virtual base::Result<SpoolStatus> Status(const base::ContextPtr& ctx,
                                           const std::string& handle) = 0;
  // The status of each handle, in the order given; a query that fails fails
  // only its own entry. This default asks Status once per handle; a spooler
  // that can list a queue's jobs in one request answers a queue at once.
  virtual std::vector<base::Result<SpoolStatus>> Statuses(const base::ContextPtr& ctx,
                                                          const std::vector<std::string>& handles);
  // The spool handle of the created job.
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
