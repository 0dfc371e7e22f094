// Makes the renderer's PDFium fault on demand, and reports its memory. No
// document is known to make this PDFium build fault, so the peer makes it
// read through a wild pointer, as a corrupt document would.
#pragma once

#include "base/mutex.h"
#include "pdfrender/renderer.h"
#include "pdfrender/wasm_host.h"

namespace qb::pdfrender {

class RendererTestPeer {
 public:
  static base::Error Fault(Renderer& r) {
    base::MutexLock lock(r.mu_);
    Z_pdfium_instance_t* m = r.instance_->Module();
    return r.callLocked([m] { Z_pdfiumZ_FPDF_GetPageWidth(m, 0xFFFFFFF0u); });
  }
  // The size of the instance's memory; 0 while there is none.
  static uint64_t MemorySize(Renderer& r) {
    base::MutexLock lock(r.mu_);
    return r.instance_ ? r.instance_->MemorySize() : 0;
  }
};

}  // namespace qb::pdfrender
