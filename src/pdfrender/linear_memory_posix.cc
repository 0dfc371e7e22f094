/*
 * Implements the address space calls with mmap and its relatives, where committing is only a
 * change of page protection.
 */
#include <sys/mman.h>

#include "pdfrender/linear_memory.h"

namespace qb::pdfrender {

uint8_t* ReserveAddressSpace(uint64_t bytes) {
  void* base = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return base == MAP_FAILED ? nullptr : static_cast<uint8_t*>(base);
}

bool CommitAddressSpace(uint8_t* at, uint64_t bytes) {
  // mprotect needs `at` on a system page boundary, which steps of 65536 bytes from the base keep.
  return mprotect(at, bytes, PROT_READ | PROT_WRITE) == 0;
}

void DiscardAddressSpace(uint8_t* at, uint64_t bytes) {
  (void)madvise(at, bytes, MADV_DONTNEED);
}

void ReleaseAddressSpace(uint8_t* base, uint64_t bytes) {
  munmap(base, bytes);
}

}  // namespace qb::pdfrender
