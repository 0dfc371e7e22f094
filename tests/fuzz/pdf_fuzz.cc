// A PDF a service sends: opened and its first pages rendered at a low
// resolution, through the renderer the print path uses.
#include "fuzz_support.h"
#include "pdfrender/renderer.h"

using namespace qb;

namespace {

constexpr int kPages = 3;
// Low enough that a page of ordinary size renders in well under a
// millisecond's worth of pixels; a huge page still asks for a huge bitmap.
constexpr int kDPI = 18;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One renderer for the whole run, as in the agent: a fault in PDFium must
  // leave it usable for the next document.
  static std::unique_ptr<pdfrender::Renderer> renderer = [] {
    auto r = pdfrender::Renderer::New();
    if (!r.ok()) __builtin_trap();
    return std::move(r).value();
  }();
  auto doc = renderer->Open(fuzz::AsText(data, size));
  if (!doc.ok()) return 0;
  pdfrender::PixelBuffer reuse;
  for (int i = 0; i < (*doc)->PageCount() && i < kPages; ++i) {
    auto image = i == 0 ? (*doc)->RenderPage(i, kDPI) : (*doc)->RenderPageForPrint(i, kDPI, reuse);
    if (!image.ok()) continue;
    if (image->Size() < static_cast<size_t>(image->Width()) * 4 * image->Height()) __builtin_trap();
    reuse = pdfrender::PixelBuffer{image->TakePixels(), image->Size()};
  }
  return 0;
}
