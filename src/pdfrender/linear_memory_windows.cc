#include <windows.h>

#include "pdfrender/linear_memory.h"

namespace qb::pdfrender {

uint8_t* ReserveAddressSpace(uint64_t bytes) {
  return static_cast<uint8_t*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS));
}

bool CommitAddressSpace(uint8_t* at, uint64_t bytes) {
  return VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void ReleaseAddressSpace(uint8_t* base, uint64_t) {
  VirtualFree(base, 0, MEM_RELEASE);
}

}  // namespace qb::pdfrender
