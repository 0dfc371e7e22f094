// GDI page printing: realWinspool::SubmitGDI and its helpers,
// written over the Win32Api table like the rest of realWinspool.
#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "base/utf.h"
#include "spooler/win/win32_api.h"
#include "spooler/win/win32_scopers.h"
#include "spooler/win/winspool.h"

namespace qb::spooler::win {

namespace {

constexpr int32_t kShortMax = 32767;

void put16(std::vector<uint8_t>& dm, size_t off, int16_t v) {
  std::memcpy(dm.data() + off, &v, sizeof v);
}

void setField(std::vector<uint8_t>& dm, uint32_t bit) {
  uint32_t fields;
  std::memcpy(&fields, dm.data() + devmode::kFields, sizeof fields);
  fields |= bit;
  std::memcpy(dm.data() + devmode::kFields, &fields, sizeof fields);
}

int16_t clampShort(int v) {
  return static_cast<int16_t>(v > kShortMax ? kShortMax : v);
}

std::string optBool(const std::optional<bool>& b) {
  if (!b) return "<nil>";
  return *b ? "true" : "false";
}

// The error of a print stopped before page `page` because `cause` (the
// context's error) ended it.
base::Error stopped(int page, const std::string& quotedPrinter, const base::Error& cause) {
  return base::Error::Wrap(
      "print on " + quotedPrinter + " stopped before page " + std::to_string(page), cause);
}

}  // namespace

void PageBytes::assign(size_t n, uint8_t fill) {
  release();
  bytes_.reset(new uint8_t[n]);
  size_ = n;
  std::memset(bytes_.get(), fill, n);
}

void PageBytes::resize(size_t n) {
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[n]());
  if (size_ > 0 && n > 0) std::memcpy(bigger.get(), data(), std::min(n, size_));
  release();
  bytes_ = std::move(bigger);
  size_ = n;
}

bool gdiOptions::empty() const {
  return Copies <= 1 && Duplex.empty() && Paper.empty() && !Color && !Collate && DPI == 0;
}

std::string formatGdiOptions(const gdiOptions& o) {
  return "{Copies:" + std::to_string(o.Copies) + " Duplex:" + o.Duplex +
         " Color:" + optBool(o.Color) + " Collate:" + optBool(o.Collate) + " Paper:" + o.Paper +
         " DPI:" + std::to_string(o.DPI) + "}";
}

GdiRect fitRect(int64_t W, int64_t H, int64_t AW, int64_t AH) {
  if (W <= 0 || H <= 0 || AW <= 0 || AH <= 0) return GdiRect{0, 0, AW, AH};
  int64_t w, h;
  if (W * AH < H * AW) {
    h = AH;
    w = W * AH / H;
  } else {
    w = AW;
    h = H * AW / W;
  }
  return GdiRect{(AW - w) / 2, (AH - h) / 2, w, h};
}

int32_t getDeviceCaps(Win32Api& api, DcHandle dc, int32_t index) {
  return api.GetDeviceCaps(dc, index);
}

std::optional<int16_t> paperID(Win32Api& api, const std::u16string& name, std::string_view paper) {
  std::vector<std::string> names = dcNames(api, name.c_str(), nullptr, kDcPaperNames, 64);
  int32_t count = deviceCapabilities(api, name.c_str(), nullptr, kDcPapers);
  if (count <= 0 || static_cast<size_t>(count) != names.size()) return std::nullopt;
  std::vector<uint16_t> ids(static_cast<size_t>(count), 0);
  if (api.DeviceCapabilitiesW(name.c_str(), nullptr, kDcPapers, ids.data(), nullptr) <= 0) {
    return std::nullopt;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (base::EqualFold(names[i], paper)) return static_cast<int16_t>(ids[i]);
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> jobDevmode(Win32Api& api, PrinterHandle printer,
                                               const std::u16string& name, const gdiOptions& opts) {
  int32_t size = api.DocumentPropertiesW(printer, name.c_str(), nullptr, nullptr, 0);
  if (size <= 0 || static_cast<size_t>(size) < devmode::kMinimum) return std::nullopt;
  std::vector<uint8_t> dm(static_cast<size_t>(size), 0);
  if (api.DocumentPropertiesW(printer, name.c_str(), dm.data(), nullptr, kDmOutBuffer) < 0) {
    return std::nullopt;
  }

  if (opts.Copies > 1) {
    put16(dm, devmode::kCopies, clampShort(opts.Copies));
    setField(dm, devmode::kFieldCopies);
  }
  int16_t duplex = 0;
  if (opts.Duplex == "none") duplex = devmode::kDuplexSimplex;
  if (opts.Duplex == "long_edge") duplex = devmode::kDuplexVertical;
  if (opts.Duplex == "short_edge") duplex = devmode::kDuplexHorizontal;
  if (duplex != 0) {
    put16(dm, devmode::kDuplex, duplex);
    setField(dm, devmode::kFieldDuplex);
  }
  if (opts.Color) {
    put16(dm, devmode::kColor, *opts.Color ? devmode::kColorColor : devmode::kColorMonochrome);
    setField(dm, devmode::kFieldColor);
  }
  if (opts.Collate) {
    put16(dm, devmode::kCollate, *opts.Collate ? devmode::kCollateTrue : devmode::kCollateFalse);
    setField(dm, devmode::kFieldCollate);
  }
  if (opts.DPI > 0) {
    put16(dm, devmode::kPrintQuality, clampShort(opts.DPI));
    setField(dm, devmode::kFieldPrintQuality);
  }
  if (!opts.Paper.empty()) {
    if (std::optional<int16_t> id = paperID(api, name, opts.Paper)) {
      put16(dm, devmode::kPaperSize, *id);
      setField(dm, devmode::kFieldPaperSize);
    }
  }

  if (api.DocumentPropertiesW(printer, name.c_str(), dm.data(), dm.data(),
                              kDmInBuffer | kDmOutBuffer) < 0) {
    return std::nullopt;
  }
  return dm;
}

GdiBand bandRect(const GdiRect& page, int64_t height, int64_t top, int64_t rows) {
  if (height <= 0) return GdiBand{page.y, page.y};
  // Each edge is rounded on its own, the same way for the band above and
  // the band below it: bands meet without a gap or an overlap.
  auto edge = [&](int64_t row) { return page.y + row * page.h / height; };
  return GdiBand{edge(top), edge(top + rows)};
}

int gdiBandRows(int width) {
  if (width <= 0) return 1;
  return static_cast<int>(std::max<size_t>(1, kGdiBandBytes / (static_cast<size_t>(width) * 4)));
}

namespace {

// A DIB's header and its colour table, as StretchDIBits reads them (a
// BITMAPINFO with room for 256 colours).
struct DibInfo {
  bitmapInfoHeader header;
  uint32_t colors[256];  // RGBQUAD: blue, green, red, 0 in memory
};

bool blackOrWhite(const uint8_t* bgra, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* p = bgra + i * 4;
    const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0;
    const bool white = p[0] == 255 && p[1] == 255 && p[2] == 255;
    if (!black && !white) return false;
  }
  return true;
}

// The band as the device is sent it: 1 bit a pixel when it holds only
// black and white (lossless, a 32nd of the bytes), 8-bit grey for a job
// printed in monochrome (a quarter), else the 32-bit pixels themselves.
// Rows of fewer than 32 bits are padded to whole 32-bit words, as a DIB's
// rows are; `scratch` holds the converted rows and is reused band after band.
const void* encodeBand(const uint8_t* bgra, int width, int rows, bool grey,
                       std::vector<uint8_t>& scratch, DibInfo& info) {
  info = DibInfo{};
  info.header.biSize = sizeof(bitmapInfoHeader);
  info.header.biWidth = width;
  info.header.biHeight = -rows;  // rows from the top down
  info.header.biPlanes = 1;
  info.header.biCompression = kBiRGB;
  const size_t w = static_cast<size_t>(width);
  const size_t pixels = w * static_cast<size_t>(rows);
  if (blackOrWhite(bgra, pixels)) {
    const size_t stride = (w + 31) / 32 * 4;
    scratch.assign(stride * static_cast<size_t>(rows), 0);
    for (size_t y = 0; y < static_cast<size_t>(rows); ++y) {
      const uint8_t* src = bgra + y * w * 4;
      uint8_t* dst = scratch.data() + y * stride;
      for (size_t x = 0; x < w; ++x) {
        if (src[x * 4] != 0) dst[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));  // white
      }
    }
    info.header.biBitCount = 1;
    info.header.biClrUsed = 2;
    info.colors[0] = 0x000000;
    info.colors[1] = 0xFFFFFF;
    return scratch.data();
  }
  if (!grey) {
    info.header.biBitCount = 32;
    return bgra;
  }
  const size_t stride = (w + 3) / 4 * 4;
  scratch.assign(stride * static_cast<size_t>(rows), 0);
  for (size_t y = 0; y < static_cast<size_t>(rows); ++y) {
    const uint8_t* src = bgra + y * w * 4;
    uint8_t* dst = scratch.data() + y * stride;
    for (size_t x = 0; x < w; ++x) {
      const uint32_t b = src[x * 4], g = src[x * 4 + 1], r = src[x * 4 + 2];
      // Rec. 601 luma, the weights Windows' own grey conversions use.
      dst[x] = static_cast<uint8_t>((r * 299 + g * 587 + b * 114 + 500) / 1000);
    }
  }
  info.header.biBitCount = 8;
  info.header.biClrUsed = 256;
  for (uint32_t i = 0; i < 256; ++i) info.colors[i] = i << 16 | i << 8 | i;
  return scratch.data();
}

// The band encodeBand made as a PNG: grey for 1- and 8-bit bands, red,
// green, blue for 32-bit ones. `rows` holds the PNG encoder's input.
std::string pngOf(const void* bits, const bitmapInfoHeader& h, std::vector<uint8_t>& rows) {
  const size_t w = static_cast<size_t>(h.biWidth), n = static_cast<size_t>(-h.biHeight);
  const auto* src = static_cast<const uint8_t*>(bits);
  const size_t stride = (w * h.biBitCount + 31) / 32 * 4;
  if (h.biBitCount == 8) {
    return encodePNG(src, h.biWidth, -h.biHeight, static_cast<int>(stride), 1);
  }
  const int channels = h.biBitCount == 1 ? 1 : 3;
  rows.resize(w * n * static_cast<size_t>(channels));
  uint8_t* out = rows.data();
  for (size_t y = 0; y < n; ++y) {
    const uint8_t* row = src + y * stride;
    for (size_t x = 0; x < w; ++x) {
      if (h.biBitCount == 1) {
        *out++ = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
      } else {
        *out++ = row[x * 4 + 2];
        *out++ = row[x * 4 + 1];
        *out++ = row[x * 4];
      }
    }
  }
  return encodePNG(rows.data(), h.biWidth, -h.biHeight, static_cast<int>(w) * channels, channels);
}

}  // namespace

PageDrawResult blitPage(Win32Api& api, DcHandle dc, const gdiPage& page, int printableWidth,
                        int printableHeight, bool grey, bool png,
                        const std::function<base::Error()>& stop) {
  using Step = PageDrawResult::Step;
  const int width = page.Width, height = page.Height;
  // StretchDIBits reads width x rows x 4 bytes: an image without pixels, or
  // with fewer bytes than its size says, is refused before a page is opened.
  if (width <= 0 || height <= 0) {
    return {Step::kDevice, base::Error::New("page image has no pixels (" + std::to_string(width) +
                                            "x" + std::to_string(height) + ")")};
  }
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  if (!page.Bands) {
    uint64_t want = static_cast<uint64_t>(rowBytes) * static_cast<uint64_t>(height);
    if (page.BGRA.size() < want) {
      return {Step::kDevice,
              base::Error::New("page image holds " + std::to_string(page.BGRA.size()) +
                               " bytes, want " + std::to_string(want))};
    }
  }

  if (api.StartPage(dc) <= 0) {
    return {Step::kDevice, base::Error::Wrap("StartPage", lastWinError(api))};
  }
  // Every way out below ends the page (its result ignored but on success).
  ScopedCall<DcHandle, int32_t> pageScope(&api, dc, &Win32Api::EndPage);

  const GdiRect r = fitRect(width, height, printableWidth, printableHeight);
  const int bandRows = gdiBandRows(width);
  std::vector<uint8_t> scratch, pngRows;
  DibInfo info;
  for (int top = 0; top < height; top += bandRows) {
    // Between bands is where a cancel or the job's time limit takes effect.
    if (top > 0 && stop) {
      if (base::Error err = stop()) return {Step::kStopped, err};
    }
    const int rows = std::min(bandRows, height - top);
    PageBytes drawn;
    const uint8_t* bits = nullptr;
    if (page.Bands) {
      auto band = page.Bands(top, rows);
      if (!band.ok()) return {Step::kRender, band.error()};
      drawn = std::move(band).value();
      if (drawn.size() < rowBytes * static_cast<size_t>(rows)) {
        return {Step::kRender, base::Error::New("band of " + std::to_string(rows) + " rows holds " +
                                                std::to_string(drawn.size()) + " bytes")};
      }
      bits = drawn.data();
    } else {
      bits = page.BGRA.data() + rowBytes * static_cast<size_t>(top);
    }
    const GdiBand dest = bandRect(r, height, top, rows);
    // A band squeezed below one device row is covered by its neighbours.
    if (dest.bottom <= dest.top) continue;

    const void* sent = encodeBand(bits, width, rows, grey, scratch, info);
    std::string compressed;
    if (png) {
      compressed = pngOf(sent, info.header, pngRows);
      uint32_t accepted = 0;
      if (!compressed.empty() &&
          api.ExtEscape(dc, kCheckPngFormat, static_cast<int32_t>(compressed.size()),
                        compressed.data(), sizeof accepted, &accepted) > 0 &&
          accepted == 1) {
        info.header.biBitCount = 0;
        info.header.biHeight = rows;  // a compressed image is never top-down
        info.header.biCompression = kBiPNG;
        info.header.biSizeImage = static_cast<uint32_t>(compressed.size());
        info.header.biClrUsed = 0;
        sent = compressed.data();
      }
    }
    int32_t lines =
        api.StretchDIBits(dc, static_cast<int32_t>(r.x), static_cast<int32_t>(dest.top),
                          static_cast<int32_t>(r.w), static_cast<int32_t>(dest.bottom - dest.top),
                          0, 0, width, rows, sent, &info.header, kDibRGBColors, kSrcCopy);
    if (lines == 0 || lines == kGdiError) {
      return {Step::kDevice, base::Error::Wrap("StretchDIBits", lastWinError(api))};
    }
  }
  if (pageScope.callNow() <= 0) {
    return {Step::kDevice, base::Error::Wrap("EndPage", lastWinError(api))};
  }
  return {};
}

namespace {

// What a port that waits for a person at StartDoc asks, or nullptr: print
// to file (PORTPROMPT:, which "Microsoft Print to PDF" uses; FILE:; the XPS
// Document Writer's XPSPort:) and the fax printer's wizard (SHRFAX:).
const char* portAsksAPerson(const std::string& port) {
  for (const char* p : {"PORTPROMPT:", "FILE:", "XPSPort:"}) {
    if (base::EqualFold(port, p)) return "prompts for an output file";
  }
  if (base::EqualFold(port, "SHRFAX:")) return "opens the fax wizard";
  return nullptr;
}

}  // namespace

base::Result<uint32_t> realWinspool::SubmitGDI(const base::ContextPtr& ctx,
                                               const std::string& printer, const std::string& title,
                                               const gdiOptions& opts, int pageCount,
                                               const GdiPageFunc& page) {
  // Every GDI call and every call of `page` happen on the calling thread: the
  // loop below is synchronous, and a printer device context belongs to the
  // thread that created it.
  Win32Api& api = *api_;
  base::LoggerPtr log = logger()->With({{"printer", printer}});
  const std::string q = base::Quote(printer);

  auto wname = base::ToUTF16(printer);
  if (!wname.ok()) return wname.error();
  // A job whose time already ran out, or that was cancelled while it waited,
  // starts no document.
  if (ctx->Done()) return stopped(0, q, ctx->Err());

  // A printer whose port asks a person for something would stop the job on
  // a dialog that, in a service's session, nobody can ever see. When the
  // printer cannot be opened here the check is skipped; opening it again
  // below, or CreateDC, reports the failure.
  {
    auto h = openPrinter(api, printer);
    if (h.ok()) {
      std::string port = printerPort(api, h->get());
      h->reset();
      if (const char* asks = portAsksAPerson(port)) {
        return base::Error::New("printer " + q + " " + asks + " and cannot accept unattended jobs");
      }
    }
  }

  std::optional<std::vector<uint8_t>> dm;
  if (opts.empty()) {
    log->Info("gdi: using printer defaults (no options)");
  } else {
    auto h = openPrinter(api, printer);
    if (!h.ok()) return h.error();
    log->Info("gdi: negotiating devmode", {{"options", formatGdiOptions(opts)}});
    dm = jobDevmode(api, h->get(), *wname, opts);
    h->reset();
    log->Info("gdi: devmode done", {{"applied", dm.has_value()}});
  }

  log->Info("gdi: CreateDC");
  DcHandle rawDC = api.CreateDCW(u"WINSPOOL", wname->c_str(), nullptr, dm ? dm->data() : nullptr);
  if (rawDC == nullptr) return base::Error::Wrap("CreateDC for " + q, lastWinError(api));
  ScopedCall<DcHandle, bool> dc(&api, rawDC, &Win32Api::DeleteDC);

  int32_t dpi = getDeviceCaps(api, rawDC, kLogPixelsX);
  int32_t printableW = getDeviceCaps(api, rawDC, kHorzRes);
  int32_t printableH = getDeviceCaps(api, rawDC, kVertRes);
  log->Info("gdi: DC ready",
            {{"dpi", dpi},
             {"printable_px", std::to_string(printableW) + "x" + std::to_string(printableH)}});

  auto wtitle = base::ToUTF16(title);
  if (!wtitle.ok()) return wtitle.error();
  docInfoGDI info{};
  info.cbSize = sizeof(docInfoGDI);
  info.lpszDocName = wtitle->c_str();
  log->Info("gdi: StartDoc", {{"title", title}});
  int32_t jobID = api.StartDocW(rawDC, &info);
  if (jobID <= 0) return base::Error::Wrap("StartDoc on " + q, lastWinError(api));
  log->Info("gdi: StartDoc ok", {{"spool_job_id", jobID}});
  // Until EndDoc is called, leaving the scope aborts the document.
  ScopedCall<DcHandle, int32_t> doc(&api, rawDC, &Win32Api::AbortDoc);

  // A job printed in monochrome goes as grey: the printer would drop the
  // colour anyway, and the spool file is a quarter of the size.
  const bool grey = opts.Color.has_value() && !*opts.Color;
  // A driver that declares PNG images is sent each band compressed, which
  // it unpacks itself; anything else gets the pixels.
  const uint32_t pngEscape = kCheckPngFormat;
  const bool png =
      api.ExtEscape(rawDC, kQueryEscSupport, sizeof pngEscape, &pngEscape, 0, nullptr) > 0;
  log->Info("gdi: band format", {{"png", png}, {"grey", grey}});
  for (int i = 0; i < pageCount; ++i) {
    // A cancel or the job's time limit takes effect between pages: the
    // document is aborted (below), which erases what was spooled of it.
    if (ctx->Done()) return stopped(i, q, ctx->Err());
    // Only this page's image, or the band of it being drawn, is alive.
    base::Result<gdiPage> img =
        page ? page(i, dpi) : base::Result<gdiPage>(base::Error::New("no page callback"));
    if (!img.ok()) return base::Error::Wrap("render page " + std::to_string(i), img.error());
    auto stop = [&]() -> base::Error {
      if (!ctx->Done()) return base::Error();
      return base::Error::Wrap("print on " + q + " stopped in page " + std::to_string(i),
                               ctx->Err());
    };
    PageDrawResult drawn = blitPage(api, rawDC, *img, printableW, printableH, grey, png, stop);
    switch (drawn.step) {
      case PageDrawResult::Step::kNone:
        break;
      case PageDrawResult::Step::kRender:
        return base::Error::Wrap("render page " + std::to_string(i), drawn.err);
      case PageDrawResult::Step::kStopped:
        return drawn.err;
      case PageDrawResult::Step::kDevice:
        return base::Error::Wrap("page " + std::to_string(i) + " on " + q, drawn.err);
    }
    log->Info("gdi: page blitted", {{"page", i}});
  }

  log->Info("gdi: EndDoc");
  // EndDoc takes AbortDoc's place: a failed EndDoc is not aborted.
  doc.release();
  if (api.EndDoc(rawDC) <= 0) return base::Error::Wrap("EndDoc on " + q, lastWinError(api));
  log->Info("gdi: EndDoc ok");
  return static_cast<uint32_t>(jobID);
}

}  // namespace qb::spooler::win
