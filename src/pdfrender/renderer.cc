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

base::Result<Document::Drawn> Document::drawLocked(int index, int dpi, bool redFirst,
                                                   bool coarserOverLimit) REQUIRES(r_->mu_) {
  if (closed_) return Error::New("document closed");
  if (auto err = r_->liveLocked(generation_)) return err;
  if (index < 0 || index >= pages_) {
    return Error::New("no such page (the document has " + Itoa(pages_) + ")");
  }

  Z_pdfium_instance_t* m = r_->instance_->Module();
  uint32_t page = 0;
  double widthPt = 0, heightPt = 0;
  bool transparent = false;
  if (auto err = r_->callLocked([&] {
        page = Z_pdfiumZ_FPDF_LoadPage(m, ref_, static_cast<uint32_t>(index));
        if (page != 0) {
          widthPt = Z_pdfiumZ_FPDF_GetPageWidth(m, page);
          heightPt = Z_pdfiumZ_FPDF_GetPageHeight(m, page);
          transparent = Z_pdfiumZ_FPDFPage_HasTransparency(m, page) != 0;
        }
      })) {
    return err;
  }
  if (page == 0) return Error::New("cannot load the page");

  if (coarserOverLimit) {
    if (int fits = DPIWithin(widthPt, heightPt, dpi, r_->limits_.maxPagePixels); fits > 0) {
      dpi = fits;
    }
  }
  double w = std::ceil(widthPt * dpi / 72.0);
  double h = std::ceil(heightPt * dpi / 72.0);
  if (!(w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide)) {
    (void)r_->callLocked([&] { Z_pdfiumZ_FPDF_ClosePage(m, page); });
    return Error::New("page size out of range");
  }
  if (w * h > static_cast<double>(r_->limits_.maxPagePixels)) {
    (void)r_->callLocked([&] { Z_pdfiumZ_FPDF_ClosePage(m, page); });
    auto number = [](double v) { return Itoa(static_cast<int64_t>(std::llround(v))); };
    return Error::New("page of " + number(widthPt) + " x " + number(heightPt) + " points is " +
                      number(w) + " x " + number(h) + " pixels at " + Itoa(dpi) +
                      " dpi, more than the " + Itoa(r_->limits_.maxPagePixels) +
                      " a page may have");
  }
  Drawn d;
  d.width = static_cast<int>(w);
  d.height = static_cast<int>(h);
  d.transparent = transparent;
  const uint32_t background = transparent ? 0 : kWhite;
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
    (void)r_->callLocked([&] { Z_pdfiumZ_FPDF_ClosePage(m, page); });
    return Error::New("bitmap outside pdfium memory");
  }
  uint32_t bitmap = 0;
  if (auto err = r_->callLocked([&] {
        if (buffer->addr != 0) {
          bitmap = Z_pdfiumZ_FPDFBitmap_CreateEx(m, d.width, d.height, kFormatBGRA, buffer->addr,
                                                 d.width * 4);
        }
        if (bitmap != 0) {
          Z_pdfiumZ_FPDF_RenderPageBitmap(m, bitmap, page, 0, 0, d.width, d.height, 0,
                                          redFirst ? kReverseByteOrder : 0);
        }
        Z_pdfiumZ_FPDF_ClosePage(m, page);
      })) {
    return err;
  }
  if (bitmap == 0) {
    r_->returnPageBufferLocked(*buffer);
    return Error::New("cannot create a " + Itoa(d.width) + "x" + Itoa(d.height) + " bitmap");
  }
  d.bitmap = bitmap;
  d.buffer = *buffer;
  return d;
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
