// qb_emf_spool <pdf> <dpi> <whole|colour|grey|png>   (Windows build; runs under Wine)
//
// What Windows' EMF spooler would store for the first page of a PDF printed
// at `dpi`: the page's GDI calls are recorded into an enhanced-metafile
// device context (CreateEnhMetaFileW in memory) and the metafile's size read
// back with GetEnhMetaFileBits. "whole" is the print path before bands: the
// page drawn whole, one 32-bit StretchDIBits. The others draw it as the print
// path does now (PageBands behind gdiPage::Bands, blitPage): a colour job, a
// monochrome job (8-bit grey), and a driver that declares PNG images. A
// metafile context refuses BI_PNG, so for "png" each PNG band is counted as
// the record it would make (its header, BITMAPINFOHEADER and PNG bytes)
// instead of being recorded. Prints one JSON line, with the process's peak
// working set.
#include <windows.h>
// windows.h first: psapi needs its types.
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/file.h"
#include "pdfrender/renderer.h"
#include "spooler/win/win32_binding_windows.h"
#include "spooler/win/win32_scopers.h"
#include "spooler/win/winspool.h"

namespace {

using namespace qb::spooler::win;

int fail(const std::string& what) {
  std::fprintf(stderr, "qb_emf_spool: %s\n", what.c_str());
  return 1;
}

// GDI as a printer's device context sees it, drawn into a metafile: pages
// need no StartPage, and PNG bands are counted rather than recorded.
class MetafileApi : public Win32Procs {
 public:
  explicit MetafileApi(bool png) : png_(png) {}
  int32_t StartPage(DcHandle) override { return 1; }
  int32_t EndPage(DcHandle) override { return 1; }
  int32_t ExtEscape(DcHandle, int32_t escape, int32_t, const void* in, int32_t,
                    void* out) override {
    if (!png_) return 0;
    if (escape == kQueryEscSupport) {
      return *static_cast<const uint32_t*>(in) == static_cast<uint32_t>(kCheckPngFormat) ? 1 : 0;
    }
    if (escape == kCheckPngFormat) {
      *static_cast<uint32_t*>(out) = 1;
      return 1;
    }
    return 0;
  }
  int32_t StretchDIBits(DcHandle dc, int32_t xDest, int32_t yDest, int32_t destWidth,
                        int32_t destHeight, int32_t xSrc, int32_t ySrc, int32_t srcWidth,
                        int32_t srcHeight, const void* bits, const bitmapInfoHeader* info,
                        uint32_t usage, uint32_t rop) override {
    if (info->biCompression == kBiPNG) {
      // EMR_STRETCHDIBITS: an 80-byte record, then the header and the bits.
      pngBytes += 80 + sizeof(bitmapInfoHeader) + info->biSizeImage;
      return srcHeight;
    }
    return Win32Procs::StretchDIBits(dc, xDest, yDest, destWidth, destHeight, xSrc, ySrc, srcWidth,
                                     srcHeight, bits, info, usage, rop);
  }
  uint64_t pngBytes = 0;

 private:
  bool png_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: qb_emf_spool <pdf> <dpi> <whole|colour|grey|png>");
  const int dpi = std::atoi(argv[2]);
  const std::string mode = argv[3];
  if (mode != "whole" && mode != "colour" && mode != "grey" && mode != "png") {
    return fail("mode: whole, colour, grey or png");
  }
  auto bytes = qb::base::ReadFile(argv[1]);
  if (!bytes.ok()) return fail(bytes.error().Message());
  auto renderer = qb::pdfrender::Renderer::New();
  if (!renderer.ok()) return fail(renderer.error().Message());
  auto doc = (*renderer)->Open(*bytes);
  if (!doc.ok()) return fail(doc.error().Message());
  auto size = (*doc)->PageSize(0);
  if (!size.ok()) return fail(size.error().Message());

  // The frame is the page, in hundredths of a millimetre.
  RECT frame{0, 0, static_cast<LONG>(size->first / 72 * 2540),
             static_cast<LONG>(size->second / 72 * 2540)};
  HDC hdc = CreateEnhMetaFileW(nullptr, nullptr, &frame, nullptr);
  if (hdc == nullptr) return fail("CreateEnhMetaFileW failed");
  const auto dc = reinterpret_cast<DcHandle>(hdc);
  MetafileApi api(mode == "png");
  int width = 0, height = 0;
  if (mode == "whole") {
    auto page = (*doc)->RenderPageForDevice(0, dpi);
    if (!page.ok()) return fail(page.error().Message());
    width = page->Width();
    height = page->Height();
    bitmapInfoHeader h{};
    h.biSize = sizeof h;
    h.biWidth = width;
    h.biHeight = -height;
    h.biPlanes = 1;
    h.biBitCount = 32;
    if (api.StretchDIBits(dc, 0, 0, width, height, 0, 0, width, height, page->Pixels(), &h,
                          kDibRGBColors, kSrcCopy) <= 0) {
      return fail("StretchDIBits failed");
    }
  } else {
    auto bands = (*doc)->OpenBands(0, dpi);
    if (!bands.ok()) return fail(bands.error().Message());
    width = (*bands)->Width();
    height = (*bands)->Height();
    gdiPage page;
    page.Width = width;
    page.Height = height;
    page.Bands = [&](int top, int rows) -> qb::base::Result<PageBytes> {
      auto band = (*bands)->Render(top, rows);
      if (!band.ok()) return band.error();
      return PageBytes(band->Pixels, band->Size(), nullptr);
    };
    PageDrawResult drawn =
        blitPage(api, dc, page, width, height, mode == "grey", mode == "png", nullptr);
    if (drawn.step != PageDrawResult::Step::kNone) return fail(drawn.err.Message());
  }
  HENHMETAFILE emf = CloseEnhMetaFile(hdc);
  if (emf == nullptr) return fail("CloseEnhMetaFile failed");
  const uint64_t emfBytes = GetEnhMetaFileBits(emf, 0, nullptr);
  DeleteEnhMetaFile(emf);
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  std::printf(
      "{\"mode\": \"%s\", \"dpi\": %d, \"px\": \"%dx%d\", \"emf_bytes\": %llu, "
      "\"png_record_bytes\": %llu, \"spool_bytes\": %llu, \"peak_working_set_mb\": %.1f}\n",
      mode.c_str(), dpi, width, height, static_cast<unsigned long long>(emfBytes),
      static_cast<unsigned long long>(api.pngBytes),
      static_cast<unsigned long long>(emfBytes + api.pngBytes), pmc.PeakWorkingSetSize / 1048576.0);
  return 0;
}
