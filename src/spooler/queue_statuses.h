// Statuses for a spooler that can list a printer's queue in one request: the
// handles go by printer, each queue is listed once, and only what a listing
// cannot answer is asked job by job. Each spooler supplies the listing and
// the single question; the grouping and the order of answers are here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "spooler/handle.h"
#include "spooler/spooler.h"

namespace qb::spooler {

// What listing one printer's queue told.
struct QueueListing {
  // The status of each job in the queue by its ID; absent when the queue
  // could not be listed.
  std::optional<std::unordered_map<uint32_t, SpoolStatus>> jobs;
  // When set, the answer for every job of the printer, with nothing more
  // asked (the printer is gone with its jobs, the spooler cannot be reached).
  std::optional<base::Result<SpoolStatus>> every;
};

// Lists `printer`'s queue. Called once per printer, before any AskJob about
// that printer's jobs.
using ListQueue = std::function<QueueListing(const std::string& printer)>;
// The status of a job its printer's listing does not answer: `listed` when
// the queue was listed without it, false when the queue could not be listed.
using AskJob = std::function<base::Result<SpoolStatus>(const HandleParts& job, bool listed)>;

// The status of each handle, in the order given. A malformed handle fails
// only its own entry, with ParseHandle's error, and is never asked about.
std::vector<base::Result<SpoolStatus>> StatusesByQueue(const std::vector<std::string>& handles,
                                                       const ListQueue& listQueue,
                                                       const AskJob& askJob);

}  // namespace qb::spooler
