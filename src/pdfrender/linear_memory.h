// PDFium's linear memory, reserved whole and committed as it grows, in place
// of the wasm2c runtime's calloc and realloc (linear_memory.cc). The address
// space calls differ per platform (linear_memory_posix.cc, _windows.cc).
#pragma once

#include <cstdint>

namespace qb::pdfrender {

// Reserves `bytes` of address space that cannot be touched yet; nullptr when
// there is none.
uint8_t* ReserveAddressSpace(uint64_t bytes);
// Makes `bytes` at `at`, inside a reserve, readable and writable. Fresh pages
// read as zero and take no memory until they are touched.
bool CommitAddressSpace(uint8_t* at, uint64_t bytes);
// Lets the system take back the pages wholly inside [at, at + bytes), which
// stay usable: touched again, they read as zero on Linux, as anything on
// Windows. A page drawn in bands hands each band's rows back this way, so a
// page-sized block costs a band of memory.
void DiscardAddressSpace(uint8_t* at, uint64_t bytes);
// Gives back a whole reserve of `bytes`.
void ReleaseAddressSpace(uint8_t* base, uint64_t bytes);

}  // namespace qb::pdfrender
