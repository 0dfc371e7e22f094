#include "spooler/win/pdf_print.h"

#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/file.h"
#include "spooler/job_options.h"
#include "spooler/win/win_spooler.h"

namespace qb::spooler::win {

namespace {

constexpr int kMinDeviceDPI = 72;
constexpr int kFallbackDPI = 203;
constexpr int kMaxRenderDPI = 600;
// How many times one job reopens its document after faults in other jobs.
constexpr int kMaxReopensAfterFault = 3;

int clampInt(int64_t v) {
  return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

}  // namespace

gdiOptions gdiJobOptions(const SubmitRequest& req) {
  gdiOptions o;
  o.Copies = req.Copies < 1 ? 1 : clampInt(req.Copies);
  if (!req.Options || !req.Options->is_object()) return o;
  for (const auto& [key, value] : req.Options->items()) {
    if (key == "dpi" && value.is_string()) {
      const std::string& text = value.get_ref<const std::string&>();
      std::optional<DPIOption> dpi = ParseDPIOption(text);
      if (dpi && dpi->Horizontal > 0) o.DPI = clampInt(dpi->Horizontal);
    } else if (key == "color" && value.is_boolean()) {
      o.Color = value.get<bool>();
    } else if (key == "paper" && value.is_string()) {
      o.Paper = value.get<std::string>();
    } else if (key == "duplex" && value.is_string()) {
      const std::string& d = value.get_ref<const std::string&>();
      if (d == "none" || d == "long_edge" || d == "short_edge") o.Duplex = d;
    } else if (key == "collate" && value.is_boolean()) {
      o.Collate = value.get<bool>();
    }
  }
  return o;
}

int pageRenderDPI(int deviceDPI) {
  if (deviceDPI < kMinDeviceDPI) return kFallbackDPI;
  if (deviceDPI > kMaxRenderDPI) return kMaxRenderDPI;
  return deviceDPI;
}

gdiPage toGDIPage(pdfrender::RGBAImage image) {
  const int width = image.Width();
  const int height = image.Height();
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  const size_t stride = static_cast<size_t>(image.Stride());
  std::unique_ptr<uint8_t[]> pixels = image.TakePixels();
  uint8_t* p = pixels.get();
  // Rows are packed towards the front; a packed row never starts after its
  // source row, so walking forward reads every pixel before it is overwritten.
  for (int y = 0; y < height; y++) {
    const uint8_t* src = p + stride * static_cast<size_t>(y);
    uint8_t* dst = p + rowBytes * static_cast<size_t>(y);
    for (size_t x = 0; x < rowBytes; x += 4) {
      uint32_t rgba;
      std::memcpy(&rgba, src + x, 4);
      // Little endian: red is the low byte; swapping red and blue in the word
      // gives blue, green, red in memory order.
      uint32_t bgra = ((rgba & 0xFF) << 16) | (rgba & 0xFF00) | ((rgba >> 16) & 0xFF) | 0xFF000000u;
      std::memcpy(dst + x, &bgra, 4);
    }
  }
  gdiPage page;
  page.Width = width;
  page.Height = height;
  page.BGRA = PageBytes(std::move(pixels), rowBytes * static_cast<size_t>(height));
  return page;
}

base::Result<std::string> WinSpooler::submitPDF(const base::ContextPtr& ctx,
                                                const SubmitRequest& req) {
  base::LoggerPtr log = logger()->With({{"printer", req.PrinterSystemName}});

  std::call_once(renderOnce_, [&] {
    log->Info("pdf path: initializing pdfium-wasm renderer");
    auto start = std::chrono::steady_clock::now();
    auto r = startRenderer_();
    if (r.ok()) {
      renderer_ = std::move(r).value();
    } else {
      renderErr_ = r.error();
    }
    log->Info("pdf path: renderer init done",
              {{"took", std::chrono::steady_clock::now() - start}, {"error", renderErr_}});
  });
  if (!renderErr_.ok()) return base::Error::Wrap("pdf renderer", renderErr_);

  // The renderer keeps its own copy: the file's bytes go before any page is
  // rendered, and are read again only to reopen the document after a fault.
  size_t fileBytes = 0;
  auto openDocument = [&]() -> base::Result<std::unique_ptr<pdfrender::Document>> {
    auto bytes = base::ReadFile(req.Path);
    if (!bytes.ok()) return base::Error::Wrap("read job payload", bytes.error());
    fileBytes = bytes->size();
    return renderer_->Open(*bytes);
  };
  auto opened = openDocument();
  if (!opened.ok()) return opened.error();
  // From here on `doc` closes the document on every way out.
  std::unique_ptr<pdfrender::Document> doc = std::move(opened).value();
  const int pages = doc->PageCount();
  if (pages == 0) return base::Error::New("pdf has no pages");
  log->Info("pdf path: document opened",
            {{"pages", pages}, {"bytes", static_cast<uint64_t>(fileBytes)}});

  gdiOptions opts = gdiJobOptions(req);
  log->Info("pdf path: submitting via gdi", {{"options", formatGdiOptions(opts)}});

  // SubmitGDI draws a page a band at a time and is done with each band
  // before it asks for the next: a band is all of a page in memory, left
  // where PDFium drew it, in the device's byte order. The page stays loaded
  // in PDFium from its first band to its last, and is let go before the next
  // page is loaded or the document is closed.
  std::shared_ptr<pdfrender::PageBands> bands;
  int reopens = 0;
  // Loads page `index` for its bands. Another job's document made PDFium
  // fault and took this one down with the instance: this document is
  // innocent, so it is opened again on the new instance and the page loaded
  // again. A bound keeps a renderer that faults over and over from holding
  // the job forever.
  auto loadPage = [&](int index, int dpi, bool lost) -> base::Error {
    bands.reset();
    for (;;) {
      if (lost) {
        ++reopens;
        doc.reset();
        auto again = openDocument();
        if (!again.ok()) return base::Error::Wrap("open again after a pdfium fault", again.error());
        doc = std::move(again).value();
        if (doc->PageCount() != pages) {
          return base::Error::New("the document changed while it was printed");
        }
        log->Info("pdf path: document opened again after a pdfium fault", {{"page", index}});
      }
      auto opened = doc->OpenBands(index, dpi);
      if (opened.ok()) {
        bands = std::move(opened).value();
        return base::Error();
      }
      if (!opened.error().As<pdfrender::DocumentLost>() || reopens >= kMaxReopensAfterFault) {
        return opened.error();
      }
      lost = true;
    }
  };
  auto renderPage = [&](int index, int deviceDPI) -> base::Result<gdiPage> {
    const int dpi = pageRenderDPI(deviceDPI);
    if (base::Error err = loadPage(index, dpi, false)) return err;
    gdiPage page;
    page.Width = bands->Width();
    page.Height = bands->Height();
    // The time spent drawing the page's bands, not the device's time between them.
    auto took = std::make_shared<std::chrono::steady_clock::duration>();
    page.Bands = [&, index, dpi, took](int top, int rows) -> base::Result<PageBytes> {
      auto start = std::chrono::steady_clock::now();
      const int width = bands->Width(), height = bands->Height();
      auto band = bands->Render(top, rows);
      while (!band.ok() && band.error().As<pdfrender::DocumentLost>() &&
             reopens < kMaxReopensAfterFault) {
        if (base::Error err = loadPage(index, dpi, true)) return err;
        if (bands->Width() != width || bands->Height() != height) {
          return base::Error::New("the document changed while it was printed");
        }
        band = bands->Render(top, rows);
      }
      if (!band.ok()) return band.error();
      *took += std::chrono::steady_clock::now() - start;
      if (top + rows == height) {
        log->Info("pdf path: page rendered",
                  {{"page", index},
                   {"dpi", bands->DPI()},
                   {"px", std::to_string(width) + "x" + std::to_string(height)},
                   {"took", *took}});
      }
      // The band's bytes keep the page, whose memory they are, alive.
      return PageBytes(band->Pixels, band->Size(), bands);
    };
    return page;
  };
  auto jobID =
      ws_->SubmitGDI(ctx, req.PrinterSystemName, jobTitle(req.Title), opts, pages, renderPage);
  if (!jobID.ok()) return jobID.error();
  log->Info("pdf path: spooled", {{"spool_job_id", *jobID}});
  return winHandle(*jobID, req.PrinterSystemName);
}

}  // namespace qb::spooler::win
