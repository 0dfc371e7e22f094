#include "base/heap.h"

#include <windows.h>

namespace qb::base {

// The Windows heap serves every thread from one heap with its own
// per-thread caches (the low-fragmentation heap): nothing to cap.
void KeepHeapSmall() {}

void ReleaseFreeMemory() {
  // Coalesces free blocks and decommits the large ones.
  HeapCompact(GetProcessHeap(), 0);
}

}  // namespace qb::base
