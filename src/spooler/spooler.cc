/*
 * Default behaviour for spoolers that override neither method: tag lookup fails with one shared
 * error, and a batch of statuses becomes single Status calls.
 */
#include "spooler/spooler.h"

namespace qb::spooler {

const base::Error ErrNoTagLookup = base::Error::New("this spooler keeps no job tags");

base::Result<std::optional<std::string>> Spooler::FindByTag(const base::ContextPtr&,
                                                            const std::string&,
                                                            const std::string&) {
  return ErrNoTagLookup;
}

std::vector<base::Result<SpoolStatus>> Spooler::Statuses(const base::ContextPtr& ctx,
                                                         const std::vector<std::string>& handles) {
  std::vector<base::Result<SpoolStatus>> out;
  out.reserve(handles.size());
  // A failed Status becomes that handle's entry and the loop goes on, keeping out[i] paired with
  // handles[i].
  for (const auto& handle : handles) out.push_back(Status(ctx, handle));
  return out;
}

}  // namespace qb::spooler
