#include "pdfrender/renderer.h"

#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <new>
#include <string>
#include <utility>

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
std::mutex gSlotMu;
std::condition_variable gSlotCv;
bool gSlotTaken = false;

Error takeSlot() {
  std::unique_lock lock(gSlotMu);
  if (!gSlotCv.wait_for(lock, kBorrowTimeout, [] { return !gSlotTaken; })) {
    return Error::New("timed out after 30s waiting for the pdfium instance");
  }
  gSlotTaken = true;
  return Error();
}

void releaseSlot() {
  {
    std::lock_guard lock(gSlotMu);
    gSlotTaken = false;
  }
  gSlotCv.notify_all();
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

}  // namespace

base::Result<std::unique_ptr<Renderer>> Renderer::New() {
  if (auto err = InitPdfiumRuntime()) return Error::Wrap("init pdfium wasm", err);
  if (auto err = takeSlot()) return Error::Wrap("get pdfium instance", err);
  auto instance = PdfiumInstance::Start();
  if (!instance.ok()) {
    releaseSlot();
    return Error::Wrap("get pdfium instance", instance.error());
  }
  std::unique_ptr<Renderer> r(new Renderer());
  r->pool_ = true;
  r->instance_ = std::move(instance).value();
  return r;
}

Renderer::~Renderer() {
  Close();
}

void Renderer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  instance_.reset();
  ++generation_;
  if (pool_) {
    pool_ = false;
    releaseSlot();
  }
}

Error Renderer::callLocked(void (*fn)(void*), void* arg) {
  Error err = instance_->Call([fn, arg] { fn(arg); });
  if (err && instance_->Broken()) {
    instance_.reset();
    ++generation_;
  }
  return err;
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
  std::lock_guard lock(mu_);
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
  return std::unique_ptr<Document>(new Document(this, doc, buf, pages, generation_));
}

Document::~Document() {
  Close();
}

void Document::Close() {
  std::lock_guard lock(r_->mu_);
  if (closed_) return;
  closed_ = true;
  // A document lost with a faulted instance went away with its memory.
  if (r_->liveLocked(generation_)) return;
  Z_pdfium_instance_t* m = r_->instance_->Module();
  (void)r_->callLocked([&] {
    Z_pdfiumZ_FPDF_CloseDocument(m, ref_);
    Z_pdfiumZ_free(m, bytes_);
  });
}

base::Result<std::pair<double, double>> Document::PageSize(int index) {
  std::lock_guard lock(r_->mu_);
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

base::Result<DeviceImage> Document::RenderPageForDevice(int index, int dpi, PixelBuffer& reuse) {
  auto image = render(index, dpi, Output::kDevice, &reuse);
  if (!image.ok()) return image.error();
  return DeviceImage{image->Width(), image->Height(), image->TakePixels()};
}

base::Result<RGBAImage> Document::render(int index, int dpi, Output output, PixelBuffer* reuse) {
  std::lock_guard lock(r_->mu_);
  auto image = renderLocked(index, dpi, output, reuse);
  if (!image.ok()) {
    return Error::Wrap("render page " + Itoa(index) + " at " + Itoa(dpi) + " dpi", image.error());
  }
  return image;
}

base::Result<RGBAImage> Document::renderLocked(int index, int dpi, Output output,
                                               PixelBuffer* reuse) {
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

  double w = std::ceil(widthPt * dpi / 72.0);
  double h = std::ceil(heightPt * dpi / 72.0);
  if (!(w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide)) {
    (void)r_->callLocked([&] { Z_pdfiumZ_FPDF_ClosePage(m, page); });
    return Error::New("page size out of range");
  }
  const int width = static_cast<int>(w);
  const int height = static_cast<int>(h);
  const uint32_t background = transparent ? 0 : kWhite;

  const size_t rowBytes = static_cast<size_t>(width) * 4;
  const size_t imageBytes = rowBytes * height;
  const std::string size = Itoa(width) + "x" + Itoa(height);
  // PDFium's own bitmaps come zeroed from calloc and are then filled by
  // PDFium's own loop: two passes over the whole page. The bitmap gets a
  // buffer of ours instead, filled with the background by the host at memory
  // speed (both backgrounds are one byte repeated).
  uint32_t bitmap = 0, buffer = 0;
  const int stride = static_cast<int>(rowBytes);
  const bool device = output == Output::kDevice;
  if (imageBytes <= UINT32_MAX) {
    if (auto err = r_->callLocked(
            [&] { buffer = Z_pdfiumZ_malloc(m, static_cast<uint32_t>(imageBytes)); })) {
      return err;
    }
  }
  if (buffer != 0 && !r_->instance_->Fill(buffer, static_cast<uint8_t>(background), imageBytes)) {
    (void)r_->callLocked([&] { Z_pdfiumZ_free(m, buffer); });
    buffer = 0;
  }
  if (auto err = r_->callLocked([&] {
        if (buffer != 0) {
          bitmap = Z_pdfiumZ_FPDFBitmap_CreateEx(m, width, height, kFormatBGRA, buffer, stride);
        }
        if (bitmap != 0) {
          Z_pdfiumZ_FPDF_RenderPageBitmap(m, bitmap, page, 0, 0, width, height, 0,
                                          device ? 0 : kReverseByteOrder);
        } else if (buffer != 0) {
          Z_pdfiumZ_free(m, buffer);
        }
        Z_pdfiumZ_FPDF_ClosePage(m, page);
      })) {
    return err;
  }
  if (bitmap == 0) return Error::New("cannot create a " + size + " bitmap");
  base::ScopeExit destroy([&] {
    if (r_->instance_) {
      (void)r_->callLocked([&] {
        Z_pdfiumZ_FPDFBitmap_Destroy(m, bitmap);
        Z_pdfiumZ_free(m, buffer);
      });
    }
  });

  std::unique_ptr<uint8_t[]> pixels;
  if (reuse && reuse->bytes && reuse->capacity >= imageBytes) {
    pixels = std::move(reuse->bytes);
    reuse->capacity = 0;
  } else {
    if (reuse) *reuse = PixelBuffer{};
    pixels.reset(new (std::nothrow) uint8_t[imageBytes]);
  }
  if (!pixels) return Error::New("out of memory for a " + size + " image");
  const PdfiumInstance& instance = *r_->instance_;
  // Paper has no alpha: a device image is opaque, made so in the copy itself
  // unless the page needs compositing over white first.
  const bool copied = device && !transparent
                          ? instance.CopyOutOpaque(buffer, imageBytes, pixels.get())
                          : instance.CopyOut(buffer, imageBytes, pixels.get());
  if (!copied) return Error::New("bitmap outside pdfium memory");
  if (output != Output::kImage && transparent) compositeOnWhite(pixels.get(), imageBytes);
  return RGBAImage(width, height, static_cast<int>(rowBytes), std::move(pixels));
}

}  // namespace qb::pdfrender
