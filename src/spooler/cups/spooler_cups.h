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
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "spooler/spooler.h"

typedef struct _http_s http_t;

namespace qb::spooler::cups {

class CupsSpooler : public Spooler {
 public:
  explicit CupsSpooler(base::LoggerPtr log);

  // Fails when the job is unknown to the server or already finished.
  base::Error Cancel(const base::ContextPtr& ctx, const std::string& handle) override;
  // Every queue of the server (instances of a user's lpoptions are left out:
  // they are not queues; so are printers found on the network, see
  // cups_queues.h). A destination whose capabilities cannot be
  // read is listed without them. Capabilities are read again only when the
  // server reports the destination's configuration changed since the last
  // listing (its "printer-config-change-time", make and model, device and
  // type): reading them costs a large IPP answer per destination.
  base::Result<std::vector<DiscoveredPrinter>> ListPrinters(const base::ContextPtr& ctx) override;
  // kPending (pending, held, stopped), kPrinting (processing), kDone
  // (completed, or purged from the history of a queue that still exists),
  // kCanceled, kAborted, kRemoved (purged with its queue, which was deleted).
  // Only a job the server no longer knows costs a second request, about its
  // queue. An unreachable or stalled server is an error, never kRemoved.
  base::Result<SpoolStatus> Status(const base::ContextPtr& ctx, const std::string& handle) override;
  // One connection and one request per destination for the jobs still
  // queued or printing; a job that has left the queue is asked about alone.
  // A destination the server no longer has answers kRemoved for all its
  // handles at once.
  std::vector<base::Result<SpoolStatus>> Statuses(const base::ContextPtr& ctx,
                                                  const std::vector<std::string>& handles) override;
  // "raw" and "pdf" (exact case); any other format is refused, and so is a
  // name that is not one of the server's own queues.
  base::Result<std::string> Submit(const base::ContextPtr& ctx, const SubmitRequest& req) override;
  // The tag travels as the document's name ("document-name"), which CUPS
  // keeps as "document-name-supplied"; the job's title stays its name.
  base::Result<std::optional<std::string>> FindByTag(const base::ContextPtr& ctx,
                                                     const std::string& printer,
                                                     const std::string& tag) override;

 private:
  // Capabilities as read at an earlier listing, with the configuration they
  // were read under.
  struct knownCapabilities {
    std::string config;
    std::optional<base::Json> caps;
  };

  // Fails unless `name` is one of the server's own queues, as the last
  // listing saw them or, on a miss, as the server says now.
  base::Error checkOwnQueue(http_t* http, const std::string& name, const base::ContextPtr& ctx);

  base::LoggerPtr log_;
  // Guards caps_ and ownQueues_; a leaf, never held across an IPP call.
  base::Mutex capsMu_;
  std::map<std::string, knownCapabilities> caps_ GUARDED_BY(capsMu_);  // by destination name
  std::set<std::string> ownQueues_ GUARDED_BY(capsMu_);  // the server's queues, last seen
};

}  // namespace qb::spooler::cups
