// A PDF a service sends: opened and its first pages rendered at a low
// resolution, through the renderer the print path uses.
#include <cmath>

#include "fuzz_support.h"
#include "pdfrender/renderer.h"

using namespace qb;

namespace {

constexpr int kPages = 3;
constexpr int kDPI = 18;
// A page's image costs time and memory in proportion to its pixels, up to
// the 2 GiB PDFium can hold (an image of 20,000 by 20,000 pixels takes half
// a minute under the sanitizers). That is the price of a huge page, not a
// fault: larger pages are drawn at a lower resolution instead.
constexpr double kMaxPixels = 2e6;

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
    auto pt = (*doc)->PageSize(i);
    if (!pt.ok()) continue;
    const double pixels = std::ceil(pt->first * kDPI / 72) * std::ceil(pt->second * kDPI / 72);
    int dpi = kDPI;
    // Sizes that are not finite or not positive go to the renderer as they
    // are: refusing them is its part.
    if (pixels > kMaxPixels) {
      dpi = static_cast<int>(kDPI * std::sqrt(kMaxPixels / pixels));
      if (dpi < 1) continue;
    }
    // The first page as the renderer's plain image, the second for print, the
    // rest as the Windows print path draws them.
    if (i >= 2) {
      auto device = (*doc)->RenderPageForDevice(i, dpi);
      if (!device.ok()) continue;
      // Every pixel the device context would read: opaque.
      const uint8_t* px = device->Pixels();
      for (size_t k = 3; k < device->Size(); k += 4) {
        if (px[k] != 255) __builtin_trap();
      }
      continue;
    }
    auto image = i == 0 ? (*doc)->RenderPage(i, dpi) : (*doc)->RenderPageForPrint(i, dpi, reuse);
    if (!image.ok()) continue;
    if (image->Size() < static_cast<size_t>(image->Width()) * 4 * image->Height()) __builtin_trap();
    reuse = pdfrender::PixelBuffer{image->TakePixels(), image->Size()};
  }
  return 0;
}
