#include "pdfrender/renderer.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "base/mutex.h"
#include "base/scope.h"
#include "base/strings.h"
#include "pdfrender/wasm_host.h"

namespace qb::pdfrender {

using base::Error;
using base::Itoa;

namespace {

constexpr auto kBorrowTimeout = std::chrono::seconds(30);
constexpr uint32_t kReverseByteOrder = 0x10;  // FPDF_REVERSE_BYTE_ORDER: RGBA, not BGRA
constexpr uint32_t kWhite = 0xFFFFFFFF;       // ARGB: four bytes of 0xFF
constexpr int32_t kFormatBGRA = 4;            // FPDFBitmap_BGRA
// Widest and tallest bitmap asked of PDFium: its row length in bytes must fit
// an int. PDFium refuses what it cannot allocate within its 2 GiB memory.
constexpr double kMaxSide = INT_MAX / 4;

// The process's single PDFium instance: one renderer holds it at a time.
base::Mutex gSlotMu;  // guards gSlotTaken; a leaf, taken under a Renderer's mu_
base::CondVar gSlotCv;
bool gSlotTaken GUARDED_BY(gSlotMu) = false;

Error takeSlot() {
  base::MutexLock lock(gSlotMu);
  if (!gSlotCv.WaitFor(lock, kBorrowTimeout, []() REQUIRES(gSlotMu) { return !gSlotTaken; })) {
    return Error::New("timed out after 30s waiting for the pdfium instance");
  }
  gSlotTaken = true;
  return Error();
}

void releaseSlot() {
  {
    base::MutexLock lock(gSlotMu);
    gSlotTaken = false;
  }
  gSlotCv.NotifyAll();
}

Error pdfiumError(int code) {
  static const char* const kTexts[] = {
      "no error",
      "unknown error",
      "file not found or could not be opened",
      "file not in PDF format or corrupted",
      "password required or incorrect password",
      "unsupported security scheme",
      "page not found or content error",
  };
  std::string text = code >= 0 && code < static_cast<int>(std::size(kTexts))
                         ? kTexts[code]
                         : "pdfium error " + Itoa(code);
  return Error::WithDetail(text, std::make_shared<PdfiumError>(code));
}

// Puts straight-alpha RGBA pixels over opaque white.
void compositeOnWhite(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t a = p[i + 3];
    if (a == 255) continue;
    const uint32_t white = 255 * (255 - a);
    for (size_t c = i; c < i + 3; c++) p[c] = static_cast<uint8_t>((p[c] * a + white + 127) / 255);
    p[i + 3] = 255;
  }
}

// Sets the fourth byte of every 4-byte pixel to 255: the high byte of its
// little-endian word. Four pixels at a time: this runs over whole pages, and
// the compiler does not vectorise a loop of unknown length at -O2.
void makeOpaque(uint8_t* p, size_t n) {
  using Pixels4 = uint32_t __attribute__((vector_size(16)));
  const Pixels4 opaque = {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    Pixels4 px;
    std::memcpy(&px, p + i, 16);
    px |= opaque;
    std::memcpy(p + i, &px, 16);
  }
  for (; i + 4 <= n; i += 4) p[i + 3] = 255;
}

}  // namespace

int DPIWithin(double widthPt, double heightPt, int dpi, int64_t maxPixels) {
  auto pixels = [&](int d) {
    return std::ceil(widthPt * d / 72.0) * std::ceil(heightPt * d / 72.0);
  };
  if (dpi < 1 || !(widthPt > 0 && heightPt > 0)) return 0;
  if (pixels(dpi) <= static_cast<double>(maxPixels)) return dpi;
  // The area grows with the square of the resolution; rounding up each side
  // may still overshoot by a little, which the walk down takes back.
  double guess = std::floor(72.0 * std::sqrt(static_cast<double>(maxPixels) / widthPt / heightPt));
  int d = static_cast<int>(std::min<double>(guess, dpi - 1));
  while (d >= 1 && pixels(d) > static_cast<double>(maxPixels)) --d;
  return std::max(d, 0);
}

base::Result<std::unique_ptr<Renderer>> Renderer::New() {
  return New(RendererLimits{});
}

base::Result<std::unique_ptr<Renderer>> Renderer::New(RendererLimits limits) {
  if (auto err = InitPdfiumRuntime()) return Error::Wrap("init pdfium wasm", err);
  if (auto err = takeSlot()) return Error::Wrap("get pdfium instance", err);
  auto instance = PdfiumInstance::Start();
  if (!instance.ok()) {
    releaseSlot();
    return Error::Wrap("get pdfium instance", instance.error());
  }
  std::unique_ptr<Renderer> r(new Renderer());
  r->limits_ = limits;
  {
    base::MutexLock lock(r->mu_);  // nobody else sees it yet
    r->pool_ = true;
    r->instance_ = std::move(instance).value();
  }
  return r;
}

Renderer::~Renderer() {
  Close();
}

void Renderer::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  closed_ = true;
  dropInstanceLocked();
  if (pool_) {
    pool_ = false;
    releaseSlot();
  }
}

Error Renderer::callLocked(void (*fn)(void*), void* arg) {
  Error err = instance_->Call([fn, arg] { fn(arg); });
  if (err && instance_->Broken()) dropInstanceLocked();
  return err;
}

void Renderer::dropInstanceLocked() {
  instance_.reset();
  pageBuffer_ = PdfiumBuffer{};
  openDocuments_ = 0;
  ++generation_;
}

Error Renderer::liveLocked(uint64_t generation) const {
  if (closed_) return Error::New("renderer closed");
  if (!instance_ || generation != generation_) {
    return Error::WithDetail("document lost: pdfium was restarted after a fault",
                             std::make_shared<DocumentLost>());
  }
  return Error();
}

base::Result<std::unique_ptr<Document>> Renderer::Open(std::string_view bytes) {
  base::MutexLock lock(mu_);
  if (closed_) return Error::Wrap("open pdf", Error::New("renderer closed"));
  if (!instance_) {
    auto instance = PdfiumInstance::Start();
    if (!instance.ok()) {
      return Error::Wrap("open pdf", Error::Wrap("restart pdfium", instance.error()));
    }
    instance_ = std::move(instance).value();
  }
  if (bytes.size() > INT_MAX) {
    return Error::Wrap("open pdf",
                       Error::New("document of " + Itoa(static_cast<int64_t>(bytes.size())) +
                                  " bytes is too large"));
  }
  Z_pdfium_instance_t* m = instance_->Module();
  auto size = static_cast<uint32_t>(bytes.size());
  uint32_t buf = 0;
  if (auto err = callLocked([&] { buf = Z_pdfiumZ_malloc(m, size > 0 ? size : 1); })) {
    return Error::Wrap("open pdf", err);
  }
  if (buf == 0) {
    return Error::Wrap("open pdf", Error::New("out of pdfium memory for " + Itoa(size) + " bytes"));
  }
  if (!instance_->CopyIn(buf, bytes.data(), size)) {
    (void)callLocked([&] { Z_pdfiumZ_free(m, buf); });
    return Error::Wrap("open pdf", Error::New("pdfium returned memory outside its heap"));
  }

  uint32_t doc = 0;
  int code = 0;
  if (auto err = callLocked([&] {
        doc = Z_pdfiumZ_FPDF_LoadMemDocument(m, buf, size, 0);
        if (doc == 0) {
          code = static_cast<int32_t>(Z_pdfiumZ_FPDF_GetLastError(m));
          Z_pdfiumZ_free(m, buf);
        }
      })) {
    return Error::Wrap("open pdf", err);
  }
  if (doc == 0) return Error::Wrap("open pdf", pdfiumError(code));

  int pages = 0;
  if (auto err = callLocked([&] {
        pages = static_cast<int32_t>(Z_pdfiumZ_FPDF_GetPageCount(m, doc));
        if (pages < 0) {
          Z_pdfiumZ_FPDF_CloseDocument(m, doc);
          Z_pdfiumZ_free(m, buf);
        }
      })) {
    return Error::Wrap("page count", err);
  }
  if (pages < 0) return Error::Wrap("page count", Error::New("pdfium reported " + Itoa(pages)));
  ++openDocuments_;
  return std::unique_ptr<Document>(new Document(this, doc, buf, pages, generation_));
}

Document::~Document() {
  Close();
}

void Document::Close() {
  base::MutexLock lock(r_->mu_);
  if (closed_) return;
  closed_ = true;
  // A document lost with a faulted instance went away with its memory.
  if (r_->liveLocked(generation_)) return;
  Z_pdfium_instance_t* m = r_->instance_->Module();
  --r_->openDocuments_;
  Error err = r_->callLocked([&] {
    Z_pdfiumZ_FPDF_CloseDocument(m, ref_);
    Z_pdfiumZ_free(m, bytes_);
  });
  // A page bitmap still handed out keeps the old instance alive on its own.
  if (!err && r_->instance_ && r_->openDocuments_ == 0 &&
      r_->instance_->MemorySize() > r_->limits_.recycleAboveBytes) {
    r_->dropInstanceLocked();
  }
}

base::Result<std::pair<double, double>> Document::PageSize(int index) {
  base::MutexLock lock(r_->mu_);
  auto fail = [index](const Error& cause) {
    return Error::Wrap("page size " + Itoa(index), cause);
  };
  if (closed_) return fail(Error::New("document closed"));
  if (auto err = r_->liveLocked(generation_)) return fail(err);
  if (index < 0 || index >= pages_) {
    return fail(Error::New("no such page (the document has " + Itoa(pages_) + ")"));
  }
  Z_pdfium_instance_t* m = r_->instance_->Module();
  uint32_t page = 0;
  double widthPt = 0, heightPt = 0;
  if (auto err = r_->callLocked([&] {
        page = Z_pdfiumZ_FPDF_LoadPage(m, ref_, static_cast<uint32_t>(index));
        if (page != 0) {
          widthPt = Z_pdfiumZ_FPDF_GetPageWidth(m, page);
          heightPt = Z_pdfiumZ_FPDF_GetPageHeight(m, page);
          Z_pdfiumZ_FPDF_ClosePage(m, page);
        }
      })) {
    return fail(err);
  }
  if (page == 0) return fail(Error::New("cannot load the page"));
  return std::make_pair(widthPt, heightPt);
}

base::Result<RGBAImage> Document::RenderPage(int index, int dpi) {
  return render(index, dpi, Output::kImage, nullptr);
}

base::Result<RGBAImage> Document::RenderPageForPrint(int index, int dpi) {
  return render(index, dpi, Output::kPrint, nullptr);
}

base::Result<RGBAImage> Document::RenderPageForPrint(int index, int dpi, PixelBuffer& reuse) {
  return render(index, dpi, Output::kPrint, &reuse);
}

base::Result<DevicePage> Document::RenderPageForDevice(int index, int dpi) {
  base::MutexLock lock(r_->mu_);
  auto fail = [&](const Error& cause) {
    return Error::Wrap("render page " + Itoa(index) + " at " + Itoa(dpi) + " dpi", cause);
  };
  auto drawn = drawLocked(index, dpi, /*redFirst=*/false, /*coarserOverLimit=*/true);
  if (!drawn.ok()) return fail(drawn.error());
  uint8_t* pixels = r_->instance_->Bytes(drawn->buffer.addr, drawn->Size());
  if (pixels == nullptr) {
    r_->dropLocked(generation_, drawn->bitmap, drawn->buffer);
    return fail(Error::New("bitmap outside pdfium memory"));
  }
  // Paper has no alpha: the page is made opaque where it lies.
  if (drawn->transparent) {
    compositeOnWhite(pixels, drawn->Size());
  } else {
    makeOpaque(pixels, drawn->Size());
  }
  return DevicePage(r_, r_->instance_, generation_, drawn->bitmap, drawn->buffer, drawn->width,
                    drawn->height, pixels);
}

DevicePage::DevicePage(DevicePage&& o) noexcept
    : r_(o.r_),
      instance_(std::move(o.instance_)),
      generation_(o.generation_),
      bitmap_(std::exchange(o.bitmap_, 0)),
      buffer_(std::exchange(o.buffer_, {})),
      width_(std::exchange(o.width_, 0)),
      height_(std::exchange(o.height_, 0)),
      pixels_(std::exchange(o.pixels_, nullptr)) {}

DevicePage& DevicePage::operator=(DevicePage&& o) noexcept {
  if (this != &o) {
    drop();
    r_ = o.r_;
    instance_ = std::move(o.instance_);
    generation_ = o.generation_;
    bitmap_ = std::exchange(o.bitmap_, 0);
    buffer_ = std::exchange(o.buffer_, {});
    width_ = std::exchange(o.width_, 0);
    height_ = std::exchange(o.height_, 0);
    pixels_ = std::exchange(o.pixels_, nullptr);
  }
  return *this;
}

DevicePage::~DevicePage() {
  drop();
}

void DevicePage::drop() {
  if (!instance_) return;
  base::MutexLock lock(r_->mu_);
  r_->dropLocked(generation_, bitmap_, buffer_);
  // An instance a fault has replaced ends here, its memory with it.
  instance_.reset();
}

void Renderer::dropLocked(uint64_t generation, uint32_t bitmap, PdfiumBuffer buffer) {
  if (!instance_ || generation != generation_) return;
  Z_pdfium_instance_t* m = instance_->Module();
  if (auto err = callLocked([&] { Z_pdfiumZ_FPDFBitmap_Destroy(m, bitmap); })) return;
  returnPageBufferLocked(buffer);
}

base::Result<PdfiumBuffer> Renderer::takePageBufferLocked(size_t bytes) {
  if (pageBuffer_.addr != 0 && pageBuffer_.bytes >= bytes) return std::exchange(pageBuffer_, {});
  if (bytes > UINT32_MAX) return PdfiumBuffer{};
  Z_pdfium_instance_t* m = instance_->Module();
  const uint32_t old = std::exchange(pageBuffer_, {}).addr;
  uint32_t fresh = 0;
  if (auto err = callLocked([&] {
        if (old != 0) Z_pdfiumZ_free(m, old);
        fresh = Z_pdfiumZ_malloc(m, static_cast<uint32_t>(bytes));
      })) {
    return err;
  }
  return fresh != 0 ? PdfiumBuffer{fresh, bytes} : PdfiumBuffer{};
}

void Renderer::returnPageBufferLocked(PdfiumBuffer buffer) {
  if (buffer.addr == 0 || !instance_) return;
  // Two jobs drawing at once hold two buffers; the larger one stays.
  if (pageBuffer_.bytes > buffer.bytes) std::swap(pageBuffer_, buffer);
  const uint32_t spare = std::exchange(pageBuffer_, buffer).addr;
  if (spare == 0) return;
  Z_pdfium_instance_t* m = instance_->Module();
  (void)callLocked([&] { Z_pdfiumZ_free(m, spare); });
}

base::Result<RGBAImage> Document::render(int index, int dpi, Output output, PixelBuffer* reuse) {
  base::MutexLock lock(r_->mu_);
  auto image = renderLocked(index, dpi, output, reuse);
  if (!image.ok()) {
    return Error::Wrap("render page " + Itoa(index) + " at " + Itoa(dpi) + " dpi", image.error());
  }
  return image;
}

base::Result<Document::Loaded> Document::loadLocked(int index, int dpi, bool coarserOverLimit)
    REQUIRES(r_->mu_) {
  if (closed_) return Error::New("document closed");
  if (auto err = r_->liveLocked(generation_)) return err;
  if (index < 0 || index >= pages_) {
    return Error::New("no such page (the document has " + Itoa(pages_) + ")");
  }

  Z_pdfium_instance_t* m = r_->instance_->Module();
  Loaded l;
  if (auto err = r_->callLocked([&] {
        l.page = Z_pdfiumZ_FPDF_LoadPage(m, ref_, static_cast<uint32_t>(index));
        if (l.page != 0) {
          l.widthPt = Z_pdfiumZ_FPDF_GetPageWidth(m, l.page);
          l.heightPt = Z_pdfiumZ_FPDF_GetPageHeight(m, l.page);
          l.transparent = Z_pdfiumZ_FPDFPage_HasTransparency(m, l.page) != 0;
        }
      })) {
    return err;
  }
  if (l.page == 0) return Error::New("cannot load the page");

  if (coarserOverLimit) {
    if (int fits = DPIWithin(l.widthPt, l.heightPt, dpi, r_->limits_.maxPagePixels); fits > 0) {
      dpi = fits;
    }
  }
  double w = std::ceil(l.widthPt * dpi / 72.0);
  double h = std::ceil(l.heightPt * dpi / 72.0);
  if (!(w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide)) {
    (void)r_->callLocked([&] { Z_pdfiumZ_FPDF_ClosePage(m, l.page); });
    return Error::New("page size out of range");
  }
  if (w * h > static_cast<double>(r_->limits_.maxPagePixels)) {
    (void)r_->callLocked([&] { Z_pdfiumZ_FPDF_ClosePage(m, l.page); });
    auto number = [](double v) { return Itoa(static_cast<int64_t>(std::llround(v))); };
    return Error::New("page of " + number(l.widthPt) + " x " + number(l.heightPt) + " points is " +
                      number(w) + " x " + number(h) + " pixels at " + Itoa(dpi) +
                      " dpi, more than the " + Itoa(r_->limits_.maxPagePixels) +
                      " a page may have");
  }
  l.width = static_cast<int>(w);
  l.height = static_cast<int>(h);
  l.dpi = dpi;
  return l;
}

Error Renderer::drawRowsLocked(uint32_t bitmap, uint32_t page, double widthPt, double heightPt,
                               int width, int height, int top, int rows, uint32_t flags) {
  PdfiumInstance* instance = instance_.get();
  Z_pdfium_instance_t* m = instance->Module();
  // FPDF_RenderPageBitmapWithMatrix first maps the page onto a rectangle of
  // its size in whole points (PDFium truncates), then applies our matrix:
  // the scale below takes that rectangle to width x height pixels. The clip
  // is in device pixels, so a band is the same page drawn under the same
  // matrix with only its rows let through.
  const int rectW = static_cast<int>(static_cast<float>(widthPt));
  const int rectH = static_cast<int>(static_cast<float>(heightPt));
  bool noMemory = false;
  Error err = callLocked([&] {
    if (rectW < 1 || rectH < 1) {
      // A page under a point wide or high: nothing to scale from, and a page
      // so small is drawn whole anyway.
      Z_pdfiumZ_FPDF_RenderPageBitmap(m, bitmap, page, 0, 0, width, height, 0, flags);
      return;
    }
    const uint32_t args = Z_pdfiumZ_malloc(m, 10 * sizeof(float));
    // FS_MATRIX {a, b, c, d, e, f}, then FS_RECTF {left, top, right, bottom}.
    const float v[10] = {static_cast<float>(width) / static_cast<float>(rectW),
                         0,
                         0,
                         static_cast<float>(height) / static_cast<float>(rectH),
                         0,
                         0,
                         0,
                         static_cast<float>(top),
                         static_cast<float>(width),
                         static_cast<float>(top + rows)};
    if (args == 0 || !instance->CopyIn(args, v, sizeof v)) {
      if (args != 0) Z_pdfiumZ_free(m, args);
      noMemory = true;
      return;
    }
    Z_pdfiumZ_FPDF_RenderPageBitmapWithMatrix(m, bitmap, page, args, args + 6 * sizeof(float),
                                              static_cast<int32_t>(flags));
    Z_pdfiumZ_free(m, args);
  });
  if (err) return err;
  if (noMemory) return Error::New("out of pdfium memory");
  return Error();
}

base::Result<Document::Drawn> Document::drawLocked(int index, int dpi, bool redFirst,
                                                   bool coarserOverLimit) REQUIRES(r_->mu_) {
  auto loaded = loadLocked(index, dpi, coarserOverLimit);
  if (!loaded.ok()) return loaded.error();
  const Loaded& l = *loaded;
  Z_pdfium_instance_t* m = r_->instance_->Module();
  Drawn d;
  d.width = l.width;
  d.height = l.height;
  d.transparent = l.transparent;
  const uint32_t background = l.transparent ? 0 : kWhite;
  const size_t imageBytes = d.Size();
  // PDFium's own bitmaps come zeroed from calloc and are then filled by
  // PDFium's own loop: two passes over the whole page. The bitmap gets a
  // buffer of ours instead, filled with the background by the host at memory
  // speed (both backgrounds are one byte repeated).
  auto buffer = r_->takePageBufferLocked(imageBytes);
  if (!buffer.ok()) return buffer.error();  // a fault: the page went with the instance
  if (buffer->addr != 0 &&
      !r_->instance_->Fill(buffer->addr, static_cast<uint8_t>(background), imageBytes)) {
    // Not handed back: a block PDFium placed outside its memory is no block.
    (void)r_->callLocked([&] { Z_pdfiumZ_FPDF_ClosePage(m, l.page); });
    return Error::New("bitmap outside pdfium memory");
  }
  uint32_t bitmap = 0;
  if (auto err = r_->callLocked([&] {
        if (buffer->addr != 0) {
          bitmap = Z_pdfiumZ_FPDFBitmap_CreateEx(m, d.width, d.height, kFormatBGRA, buffer->addr,
                                                 d.width * 4);
        }
      })) {
    return err;
  }
  Error drawErr;
  if (bitmap != 0) {
    drawErr = r_->drawRowsLocked(bitmap, l.page, l.widthPt, l.heightPt, d.width, d.height, 0,
                                 d.height, redFirst ? kReverseByteOrder : 0);
    if (drawErr && !r_->instance_) return drawErr;  // a fault took everything with it
  }
  if (auto err = r_->callLocked([&] { Z_pdfiumZ_FPDF_ClosePage(m, l.page); })) return err;
  if (bitmap == 0) {
    r_->returnPageBufferLocked(*buffer);
    return Error::New("cannot create a " + Itoa(d.width) + "x" + Itoa(d.height) + " bitmap");
  }
  if (drawErr) {
    r_->dropLocked(generation_, bitmap, *buffer);
    return drawErr;
  }
  d.bitmap = bitmap;
  d.buffer = *buffer;
  d.buffer.bandAt = 0;  // the whole page is in memory now
  return d;
}

base::Result<std::unique_ptr<PageBands>> Document::OpenBands(int index, int dpi) {
  base::MutexLock lock(r_->mu_);
  auto fail = [&](const Error& cause) {
    return Error::Wrap("render page " + Itoa(index) + " at " + Itoa(dpi) + " dpi", cause);
  };
  auto loaded = loadLocked(index, dpi, /*coarserOverLimit=*/true);
  if (!loaded.ok()) return fail(loaded.error());
  const Loaded& l = *loaded;
  Z_pdfium_instance_t* m = r_->instance_->Module();
  // Twice the page's rows of address space (see PageBands), of which only
  // the rows in the middle are ever touched.
  const size_t windowBytes = size_t{2} * 4 * static_cast<size_t>(l.width) * l.height;
  auto buffer = r_->takePageBufferLocked(windowBytes);
  if (!buffer.ok()) return fail(buffer.error());
  if (buffer->addr == 0) {
    (void)r_->callLocked([&] { Z_pdfiumZ_FPDF_ClosePage(m, l.page); });
    return fail(Error::New("cannot create a " + Itoa(l.width) + "x" + Itoa(l.height) + " bitmap"));
  }
  // The pool's buffer may hold a page drawn whole before: none of it is
  // needed, so none of it stays in memory. Only the band of a page of the
  // same size before is where this page's bands go, so it stays: faulting a
  // band's memory in afresh for every page took a third of the time of a
  // text page at 300 dpi.
  const size_t bandAt = size_t{4} * static_cast<size_t>(l.width) * l.height;
  if (buffer->bandAt != bandAt) r_->instance_->Discard(buffer->addr, windowBytes);
  buffer->bandAt = bandAt;
  std::unique_ptr<PageBands> bands(new PageBands());
  bands->r_ = r_;
  bands->instance_ = r_->instance_;
  bands->generation_ = generation_;
  bands->page_ = l.page;
  bands->buffer_ = *buffer;
  bands->widthPt_ = l.widthPt;
  bands->heightPt_ = l.heightPt;
  bands->index_ = index;
  bands->width_ = l.width;
  bands->height_ = l.height;
  bands->dpi_ = l.dpi;
  bands->transparent_ = l.transparent;
  return bands;
}

PageBands::~PageBands() {
  base::MutexLock lock(r_->mu_);
  // A page lost with a faulted instance went away with its memory.
  if (r_->liveLocked(generation_)) return;
  Z_pdfium_instance_t* m = r_->instance_->Module();
  if (r_->callLocked([&] { Z_pdfiumZ_FPDF_ClosePage(m, page_); })) return;
  // Anything drawn outside the band's rows goes back to the system; the
  // band's rows stay for the next page.
  instance_->Discard(buffer_.addr, buffer_.bandAt);
  const size_t kept = buffer_.bandAt + touched_;
  instance_->Discard(buffer_.addr + kept, buffer_.bytes - kept);
  r_->returnPageBufferLocked(buffer_);
}

base::Result<DeviceBand> PageBands::Render(int top, int rows) {
  base::MutexLock lock(r_->mu_);
  auto fail = [&](const Error& cause) {
    return Error::Wrap("render page " + Itoa(index_) + " at " + Itoa(dpi_) + " dpi", cause);
  };
  if (auto err = r_->liveLocked(generation_)) return fail(err);
  if (top < 0 || rows < 1 || top > height_ - rows) {
    return fail(Error::New("rows " + Itoa(top) + " to " + Itoa(int64_t{top} + rows) +
                           " are not on the page (" + Itoa(height_) + " rows)"));
  }
  // The band's rows are always the same memory, in the middle of the window:
  // the page's bitmap starts `top` rows above them, so every other row of the
  // page falls inside the window too, above or below the band.
  const size_t rowBytes = static_cast<size_t>(width_) * 4;
  const uint64_t band = buffer_.addr + rowBytes * static_cast<size_t>(height_);
  const uint64_t pageTop = band - rowBytes * static_cast<size_t>(top);
  const size_t bytes = rowBytes * static_cast<size_t>(rows);
  touched_ = std::max(touched_, bytes);
  if (!r_->instance_->Fill(band, transparent_ ? 0 : 0xFF, bytes)) {
    return fail(Error::New("bitmap outside pdfium memory"));
  }
  Z_pdfium_instance_t* m = r_->instance_->Module();
  uint32_t bitmap = 0;
  if (auto err = r_->callLocked([&] {
        bitmap = Z_pdfiumZ_FPDFBitmap_CreateEx(m, width_, height_, kFormatBGRA,
                                               static_cast<uint32_t>(pageTop), width_ * 4);
      })) {
    return fail(err);
  }
  if (bitmap == 0) {
    return fail(Error::New("cannot create a " + Itoa(width_) + "x" + Itoa(height_) + " bitmap"));
  }
  Error err = r_->drawRowsLocked(bitmap, page_, widthPt_, heightPt_, width_, height_, top, rows, 0);
  if (r_->instance_) {
    if (Error destroyErr = r_->callLocked([&] { Z_pdfiumZ_FPDFBitmap_Destroy(m, bitmap); })) {
      if (!err) err = destroyErr;
    }
  }
  if (err) return fail(err);
  uint8_t* pixels = instance_->Bytes(band, bytes);
  if (transparent_) {
    compositeOnWhite(pixels, bytes);
  } else {
    makeOpaque(pixels, bytes);
  }
  return DeviceBand{pixels, width_, rows};
}

base::Result<RGBAImage> Document::renderLocked(int index, int dpi, Output output,
                                               PixelBuffer* reuse) REQUIRES(r_->mu_) {
  auto drawn = drawLocked(index, dpi, /*redFirst=*/true);
  if (!drawn.ok()) return drawn.error();
  base::ScopeExit drop(
      [&]() REQUIRES(r_->mu_) { r_->dropLocked(generation_, drawn->bitmap, drawn->buffer); });

  const size_t imageBytes = drawn->Size();
  std::unique_ptr<uint8_t[]> pixels;
  if (reuse && reuse->bytes && reuse->capacity >= imageBytes) {
    pixels = std::move(reuse->bytes);
    reuse->capacity = 0;
  } else {
    if (reuse) *reuse = PixelBuffer{};
    pixels.reset(new (std::nothrow) uint8_t[imageBytes]);
  }
  if (!pixels) {
    return Error::New("out of memory for a " + Itoa(drawn->width) + "x" + Itoa(drawn->height) +
                      " image");
  }
  if (!r_->instance_->CopyOut(drawn->buffer.addr, imageBytes, pixels.get())) {
    return Error::New("bitmap outside pdfium memory");
  }
  if (output == Output::kPrint && drawn->transparent) compositeOnWhite(pixels.get(), imageBytes);
  return RGBAImage(drawn->width, drawn->height, drawn->width * 4, std::move(pixels));
}

}  // namespace qb::pdfrender
