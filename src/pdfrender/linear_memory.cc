// The wasm2c runtime's memory functions (its own are renamed away in the
// build). The whole of the module's maximum is reserved up front and
// committed as the module grows, so the memory never moves: a page drawn in
// it is read where it lies while other jobs draw. What growth adds is neither
// copied nor zeroed by hand, so the first large page costs no pass over
// memory it has not touched yet. Bounds stay checked in the code: the reserve
// is not a guard region.
#include <algorithm>
#include <cstdint>

#include "pdfrender/linear_memory.h"
#include "wasm-rt.h"

namespace {

constexpr uint64_t kWasmPageSize = 65536;

// The pages a memory may grow to: its maximum, short of the one page that
// would overflow the runtime's 32-bit byte count.
uint64_t maxPages(uint32_t initial_pages, uint32_t max_pages) {
  return std::max<uint64_t>(initial_pages, std::min<uint64_t>(max_pages, 65535));
}

}  // namespace

extern "C" {

void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages) {
  using namespace qb::pdfrender;
  const uint64_t reserve = maxPages(initial_pages, max_pages) * kWasmPageSize;
  const uint64_t bytes = uint64_t{initial_pages} * kWasmPageSize;
  uint8_t* base = ReserveAddressSpace(reserve);
  if (base != nullptr && bytes > 0 && !CommitAddressSpace(base, bytes)) {
    ReleaseAddressSpace(base, reserve);
    base = nullptr;
  }
  if (base == nullptr) {
    // No memory: every access of the module is out of bounds and traps.
    *memory = wasm_rt_memory_t{nullptr, 0, max_pages, 0};
    return;
  }
  *memory = wasm_rt_memory_t{base, initial_pages, max_pages, static_cast<uint32_t>(bytes)};
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  using namespace qb::pdfrender;
  const uint32_t old_pages = memory->pages;
  const uint64_t new_pages = uint64_t{old_pages} + delta;
  if (memory->data == nullptr || new_pages > maxPages(old_pages, memory->max_pages)) {
    return UINT32_MAX;
  }
  const uint64_t old_bytes = uint64_t{old_pages} * kWasmPageSize;
  const uint64_t add = uint64_t{delta} * kWasmPageSize;
  if (add > 0 && !CommitAddressSpace(memory->data + old_bytes, add)) return UINT32_MAX;
  memory->pages = static_cast<uint32_t>(new_pages);
  memory->size = static_cast<uint32_t>(old_bytes + add);
  return old_pages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory) {
  if (memory->data == nullptr) return;
  qb::pdfrender::ReleaseAddressSpace(memory->data,
                                     maxPages(memory->pages, memory->max_pages) * kWasmPageSize);
  memory->data = nullptr;
}

}  // extern "C"
