/*
 * Groups the handles by printer while remembering each one's position, then lists each queue once
 * and writes the answers back to those positions, asking about single jobs only where the listing
 * gives no answer.
 */
#include "spooler/queue_statuses.h"

#include <map>

namespace qb::spooler {

std::vector<base::Result<SpoolStatus>> StatusesByQueue(const std::vector<std::string>& handles,
                                                       const ListQueue& listQueue,
                                                       const AskJob& askJob) {
  std::vector<base::Result<SpoolStatus>> out(handles.size(), SpoolStatus::kPending);
  std::map<std::string, std::vector<std::pair<size_t, HandleParts>>> byPrinter;
  for (size_t i = 0; i < handles.size(); ++i) {
    auto parts = ParseHandle(handles[i]);
    if (!parts.ok()) {
      out[i] = parts.error();
      continue;
    }
    // The map copies the printer name as its key before emplace_back moves the parts into the
    // entry.
    byPrinter[parts->Printer].emplace_back(i, std::move(*parts));
  }
  for (const auto& [printer, jobs] : byPrinter) {
    QueueListing listing = listQueue(printer);
    for (const auto& [i, job] : jobs) {
      // This answer outranks the job map, even when both are set.
      if (listing.every) {
        out[i] = *listing.every;
        continue;
      }
      if (listing.jobs) {
        if (auto it = listing.jobs->find(job.JobID); it != listing.jobs->end()) {
          out[i] = it->second;
          continue;
        }
      }
      out[i] = askJob(job, listing.jobs.has_value());
    }
  }
  return out;
}

}  // namespace qb::spooler
