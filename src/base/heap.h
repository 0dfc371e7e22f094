// The process's heap over a long, mostly idle life: an agent works in bursts
// (a thousand jobs, then hours of nothing), and what the allocator keeps from
// a burst would otherwise stay resident for good.
#pragma once

namespace qb::base {

// Caps the allocator's per-thread arenas at two (glibc): each arena keeps
// its own free memory and a reserve at its top, so a burst run on many
// threads would leave many of them. Call early, before threads start;
// calling again changes nothing. Elsewhere a no-op.
void KeepHeapSmall();

// Gives the heap's free pages back to the system, in every arena. For the
// end of a burst of work: it walks the whole heap.
void ReleaseFreeMemory();

}  // namespace qb::base
