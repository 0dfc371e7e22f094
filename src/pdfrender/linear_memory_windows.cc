#include <windows.h>

#include "pdfrender/linear_memory.h"

namespace qb::pdfrender {

uint8_t* ReserveAddressSpace(uint64_t bytes) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
}

bool CommitAddressSpace(uint8_t* at, uint64_t bytes) {
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void DiscardAddressSpace(uint8_t* at, uint64_t bytes) {
  // MEM_RESET marks the pages unneeded, and VirtualUnlock takes them out of
  // the working set now rather than at the next trim. (DiscardVirtualMemory
  // would do both, but Wine 8 lacks it, and a missing import stops the
  // program.) Decommitting instead would leave the memory unusable should
  // committing it again fail.
  (void)VirtualAlloc(at, bytes, MEM_RESET, PAGE_READWRITE);
  (void)VirtualUnlock(at, bytes);
}

void ReleaseAddressSpace(uint8_t* base, uint64_t) {
  VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace qb::pdfrender
