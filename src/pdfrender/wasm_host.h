// One running instance of the PDFium WebAssembly module (translated to C by
// wasm2c) together with the host functions it imports.
//
// Not thread-safe, and at most one instance may run code at a time in the
// whole process: the wasm2c runtime keeps its trap target and call depth in
// globals. The renderer guarantees both with its lock and its single instance.
//
// Every entry into the module goes through Call, which catches the module's
// traps (an out-of-bounds access, an abort, an exhausted call stack). After a
// trap the instance is Broken: its heap may be half updated, so the owner
// drops it and starts a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "pdfium.h"
#include "pdfrender/renderer.h"

namespace qb::pdfrender {
class PdfiumInstance;
}

// The import objects the generated code hands back to every host function.
struct Z_env_instance_t {
  qb::pdfrender::PdfiumInstance* self;
};
struct Z_wasi_snapshot_preview1_instance_t {
  qb::pdfrender::PdfiumInstance* self;
};

namespace qb::pdfrender {

// Prepares the runtime once per process. Never fails today; the error is
// there for the renderer's start-up contract.
base::Error InitPdfiumRuntime();

class PdfiumInstance {
 public:
  // Instantiates the module and runs its start-up: stack set-up, static
  // constructors and FPDF_InitLibrary.
  static base::Result<std::unique_ptr<PdfiumInstance>> Start();
  ~PdfiumInstance();
  PdfiumInstance(const PdfiumInstance&) = delete;
  PdfiumInstance& operator=(const PdfiumInstance&) = delete;

  // Runs fn, which calls the module's exports with Module(), under the trap
  // guard. Returns the empty error, or an error with a PdfiumTrap detail after
  // which the instance is Broken. A trap unwinds fn without running
  // destructors, so fn must hold nothing but plain values.
  template <class F>
  base::Error Call(F&& fn) {
    return guarded([](void* f) { (*static_cast<F*>(f))(); }, &fn);
  }

  bool Broken() const { return broken_; }
  Z_pdfium_instance_t* Module() { return &module_; }

  // Copies between the host and linear memory; false when the range is not
  // inside the memory. The memory never moves (linear_memory.cc): addresses
  // and pointers into it stay valid while the instance lives.
  bool CopyIn(uint64_t addr, const void* src, size_t n);
  bool CopyOut(uint64_t addr, size_t n, void* dst) const;
  // Sets n bytes of linear memory to `value`.
  bool Fill(uint64_t addr, uint8_t value, size_t n);
  // Hands the system pages wholly inside the n bytes at addr back: they stay
  // usable and cost no memory until touched again, with contents undefined.
  void Discard(uint64_t addr, size_t n);
  // The n bytes at addr in linear memory, or nullptr when the range is not
  // inside it.
  uint8_t* Bytes(uint64_t addr, size_t n);
  // The current size of linear memory in bytes.
  uint64_t MemorySize() const;

  // State of the host functions; public only for them.
  struct SjljFrame;
  SjljFrame* sjljTop = nullptr;

 private:
  PdfiumInstance();
  base::Error guarded(void (*fn)(void*), void* arg);

  Z_pdfium_instance_t module_{};
  Z_env_instance_t env_{};
  Z_wasi_snapshot_preview1_instance_t wasi_{};
  bool instantiated_ = false;
  bool broken_ = false;
};

}  // namespace qb::pdfrender
