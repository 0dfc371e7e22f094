// PDF renderer: turns a PDF held in memory into page images with PDFium.
//
// The process has one PDFium instance and every call into it runs under the
// renderer's lock, so concurrent jobs take turns page by page. A fault inside
// PDFium (a corrupt document can make it trap) fails only the call that hit
// it: the renderer starts a fresh instance for the next Open, and documents
// opened before the fault fail from then on with DocumentLost; their owners
// open them again from their bytes.
//
// Page images are copies: they stay valid after their document is closed. A
// DevicePage is not a copy: it is the block of PDFium's memory it was drawn in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/mutex.h"

namespace qb::pdfrender {

class PdfiumInstance;

// What one job may cost the renderer.
struct RendererLimits {
  // The most pixels a page is drawn with: ISO A2 (420 x 594 mm) at 600 dpi,
  // the finest the print path draws, with a tenth to spare on each side. A
  // page's size comes from the document, and its bitmap from that size.
  int64_t maxPagePixels = 10'914LL * 15'435LL;
  // PDFium's memory never shrinks: an instance a large page grew beyond this
  // is started afresh once no document is open in it. Above what a legal
  // page at 600 dpi takes drawn in bands (a window of 343 MB, see
  // PageBands), so that common pages do not restart PDFium job after job.
  uint64_t recycleAboveBytes = uint64_t{448} << 20;
};

// The largest resolution at most `dpi` at which a page of widthPt x heightPt
// points is drawn with at most `maxPixels` pixels (RenderPage's rounding);
// 0 when not even 1 dpi fits.
int DPIWithin(double widthPt, double heightPt, int dpi, int64_t maxPixels);

// The typed detail of an error that PDFium reported by code
// (FPDF_GetLastError: 3 not a PDF or corrupted, 4 password required, ...).
struct PdfiumError : base::ErrorDetail {
  explicit PdfiumError(int c) : code(c) {}
  int code;
};

// The typed detail of "document lost": a fault in another call dropped the
// instance the document was opened in. The same bytes open again.
struct DocumentLost : base::ErrorDetail {};

// The typed detail of an error caused by a fault (a WebAssembly trap) inside
// PDFium: an out-of-bounds access, an abort, an exhausted call stack. trap is
// the wasm2c trap code.
struct PdfiumTrap : base::ErrorDetail {
  explicit PdfiumTrap(int t) : trap(t) {}
  int trap;
};

// An image's extent in pixels: (MinX, MinY) inclusive to (MaxX, MaxY)
// exclusive.
struct Rect {
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  int Dx() const { return MaxX - MinX; }
  int Dy() const { return MaxY - MinY; }
};

// A page image: rows from the top down, 4 bytes per pixel in the order red,
// green, blue, alpha, Stride bytes from one row to the next. Owns its pixels.
class RGBAImage {
 public:
  RGBAImage() = default;
  RGBAImage(int width, int height, int stride, std::unique_ptr<uint8_t[]> pixels)
      : width_(width), height_(height), stride_(stride), pixels_(std::move(pixels)) {}

  Rect Bounds() const { return Rect{0, 0, width_, height_}; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Stride() const { return stride_; }
  const uint8_t* Pixels() const { return pixels_.get(); }
  uint8_t* Pixels() { return pixels_.get(); }
  // Bytes in Pixels(): Stride × Height.
  size_t Size() const { return static_cast<size_t>(stride_) * static_cast<size_t>(height_); }
  // Hands the Size() bytes of pixels over to the caller, who may then reuse
  // them in place; the image keeps its bounds and no longer has pixels.
  std::unique_ptr<uint8_t[]> TakePixels() { return std::move(pixels_); }

 private:
  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::unique_ptr<uint8_t[]> pixels_;
};

class Renderer;
class PageBands;

// A block of PDFium's memory: its address inside the instance, and its length.
struct PdfiumBuffer {
  uint32_t addr = 0;
  size_t bytes = 0;
  // Where a PageBands left its band, the only bytes of the block that may
  // still be in memory, reused by the next page of the same size; 0 when
  // any of it may be.
  size_t bandAt = 0;
};

// A page drawn for a printer's device context: Width x Height pixels of blue,
// green, red and a byte of 255, rows packed from the top down (a 32-bit
// device-independent bitmap). The pixels stay in PDFium's memory, where they
// were drawn, so a page is never held twice; that memory never moves, and the
// page keeps it (and its block in it) until the page is dropped, also when a
// fault meanwhile makes the renderer start a fresh instance. Other jobs draw
// meanwhile. The renderer must outlive the page.
class DevicePage {
 public:
  DevicePage(DevicePage&& o) noexcept;
  DevicePage& operator=(DevicePage&& o) noexcept;
  ~DevicePage();

  int Width() const { return width_; }
  int Height() const { return height_; }
  const uint8_t* Pixels() const { return pixels_; }
  uint8_t* Pixels() { return pixels_; }
  size_t Size() const { return static_cast<size_t>(width_) * 4 * static_cast<size_t>(height_); }

 private:
  friend class Document;
  DevicePage(Renderer* r, std::shared_ptr<PdfiumInstance> instance, uint64_t generation,
             uint32_t bitmap, PdfiumBuffer buffer, int width, int height, uint8_t* pixels)
      : r_(r),
        instance_(std::move(instance)),
        generation_(generation),
        bitmap_(bitmap),
        buffer_(buffer),
        width_(width),
        height_(height),
        pixels_(pixels) {}
  void drop();

  Renderer* r_;
  std::shared_ptr<PdfiumInstance> instance_;  // absent once dropped
  uint64_t generation_;
  uint32_t bitmap_;      // FPDF_BITMAP inside the instance
  PdfiumBuffer buffer_;  // its pixels
  int width_;
  int height_;
  uint8_t* pixels_;
};

// A pixel buffer handed back for the next render, with its size in bytes.
struct PixelBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
};

// An open PDF. Closed by Close or when destroyed; its renderer must outlive it.
class Document {
 public:
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The page count read at open; takes no lock.
  int PageCount() const { return pages_; }

  // The width and height of page `index` (0-based) in points, 1/72 inch, as
  // RenderPage sizes its image: a caller can see what a page would cost
  // before it is drawn. Fails with "page size <index>: <cause>".
  base::Result<std::pair<double, double>> PageSize(int index);

  // Renders page `index` (0-based) at `dpi` on both axes: the image is the
  // page size in points × dpi / 72, rounded up. A page of more pixels than
  // the renderer's limit fails with "page of <w> x <h> points is <W> x <H>
  // pixels at <dpi> dpi, more than the <max> a page may have". The background is opaque white
  // when PDFium says the page has no transparency, and all zeros (transparent)
  // when it has, so such a page keeps its alpha.
  // Fails with "render page <index> at <dpi> dpi: <cause>".
  base::Result<RGBAImage> RenderPage(int index, int dpi);

  // As RenderPage, but every pixel comes out opaque, as on paper: a page
  // with transparency is rendered as by RenderPage and then composited over
  // white (so blend modes mix with the page's own content, not with the
  // paper, as other renderers print them); other pages are the same as with
  // RenderPage. The print path needs this: a printer has no alpha, and
  // RenderPage's zero background of such a page would print black.
  base::Result<RGBAImage> RenderPageForPrint(int index, int dpi);
  // As above, drawing into `reuse` when it holds the image's bytes; the image
  // then owns that buffer and `reuse` is empty. A buffer too small is freed
  // before a new one is allocated. A caller printing page after page passes
  // the previous page's buffer back: a fresh buffer of a page's size is mapped
  // anew by the system and faulted in page by page, which costs more than the
  // copy into it.
  base::Result<RGBAImage> RenderPageForPrint(int index, int dpi, PixelBuffer& reuse);
  // RenderPageForPrint's image in a device context's layout, byte for byte
  // what converting it would give, but left where PDFium drew it: PDFium
  // draws in that byte order, and neither a copy nor a second pass over a
  // page-sized buffer is made. Fails as RenderPage does, except that a page
  // over the pixel limit at `dpi` is drawn at the largest resolution within
  // it (the image's size tells): a device context scales the image to its
  // printable area anyway, so a poster on a plotter still prints.
  base::Result<DevicePage> RenderPageForDevice(int index, int dpi);
  // Page `index` made ready to be drawn a band of rows at a time, at the
  // resolution RenderPageForDevice would draw it at: the bands, one under
  // the other, are byte for byte RenderPageForDevice's page. Only the band
  // being drawn takes memory. Fails as RenderPageForDevice does. The bands
  // must go before the document.
  base::Result<std::unique_ptr<PageBands>> OpenBands(int index, int dpi);

  // Closes the document in PDFium and frees its copy of the bytes. Safe to
  // call twice; the document must not be rendered afterwards.
  void Close();

 private:
  friend class Renderer;
  Document(Renderer* r, uint32_t ref, uint32_t bytes, int pages, uint64_t generation)
      : r_(r), ref_(ref), bytes_(bytes), pages_(pages), generation_(generation) {}
  // What a render makes: RenderPage's image or RenderPageForPrint's.
  enum class Output { kImage, kPrint };
  base::Result<RGBAImage> render(int index, int dpi, Output output, PixelBuffer* reuse);
  base::Result<RGBAImage> renderLocked(int index, int dpi, Output output, PixelBuffer* reuse);
  // A page drawn into a bitmap inside the instance, in PDFium's byte order
  // (blue first) or reversed (red first).
  struct Drawn {
    uint32_t bitmap = 0;
    PdfiumBuffer buffer;
    int width = 0, height = 0;
    bool transparent = false;
    size_t Size() const { return static_cast<size_t>(width) * 4 * static_cast<size_t>(height); }
  };
  base::Result<Drawn> drawLocked(int index, int dpi, bool redFirst, bool coarserOverLimit = false);
  // A page loaded in PDFium, and its size in pixels at `dpi`.
  struct Loaded {
    uint32_t page = 0;  // FPDF_PAGE, closed by the caller
    double widthPt = 0, heightPt = 0;
    int width = 0, height = 0, dpi = 0;
    bool transparent = false;
  };
  base::Result<Loaded> loadLocked(int index, int dpi, bool coarserOverLimit);

  Renderer* r_;
  uint32_t ref_;    // FPDF_DOCUMENT inside the instance
  uint32_t bytes_;  // the module's copy of the PDF, alive while the document is
  int pages_;
  uint64_t generation_;  // the instance it was opened in
  bool closed_ = false;
};

// A band of a page drawn by PageBands: Height rows of Width pixels laid out
// as a DevicePage's. The pixels are PDFium's memory, valid until the next
// band of the same page is drawn (into the same memory) or the PageBands
// ends.
struct DeviceBand {
  uint8_t* Pixels = nullptr;
  int Width = 0;
  int Height = 0;
  size_t Size() const { return static_cast<size_t>(Width) * 4 * static_cast<size_t>(Height); }
};

// A page drawn for a device a band of rows at a time (Document::OpenBands).
// PDFium keeps the page loaded and draws every band with the whole page's
// matrix, into a bitmap of the whole page's size, clipped to the band's rows:
// so each pixel is computed exactly as in the whole page. (Moving the page up
// by the band's top instead changes the floating point sums behind
// anti-aliased edges: up to 2 levels on glyph and curve edges, 15 on images.)
// That bitmap lies in a window of twice the page's rows of PDFium's address
// space, placed so that the band's rows are always the same rows in the
// middle of the window: they are the only memory touched, band after band,
// while the rest of the window costs address space only, and anything PDFium
// drew outside the clip would land in the window, not in PDFium's heap. The
// window goes back to the system when the PageBands ends. Other jobs draw
// between two bands. A fault in PDFium meanwhile loses the page with its
// document (DocumentLost); the band last drawn stays readable until the
// PageBands ends.
class PageBands {
 public:
  ~PageBands();
  PageBands(const PageBands&) = delete;
  PageBands& operator=(const PageBands&) = delete;

  // The whole page in pixels, and the resolution it is drawn at.
  int Width() const { return width_; }
  int Height() const { return height_; }
  int DPI() const { return dpi_; }
  // Draws rows [top, top + rows). Fails with "render page <index> at <dpi>
  // dpi: <cause>"; rows outside the page are "rows <top> to <end> are not on
  // the page (<height> rows)".
  base::Result<DeviceBand> Render(int top, int rows);

 private:
  friend class Document;
  PageBands() = default;

  Renderer* r_ = nullptr;
  std::shared_ptr<PdfiumInstance> instance_;  // keeps the memory bands point into
  uint64_t generation_ = 0;
  uint32_t page_ = 0;    // FPDF_PAGE
  PdfiumBuffer buffer_;  // the window: 2 x height rows
  double widthPt_ = 0, heightPt_ = 0;
  int index_ = 0, width_ = 0, height_ = 0, dpi_ = 0;
  bool transparent_ = false;
  size_t touched_ = 0;  // the most bytes of band rows drawn
};

class Renderer {
 public:
  // Starts the process's PDFium instance, waiting up to 30 seconds while
  // another renderer holds it. Fails with "init pdfium wasm: <cause>" or
  // "get pdfium instance: <cause>".
  static base::Result<std::unique_ptr<Renderer>> New();
  static base::Result<std::unique_ptr<Renderer>> New(RendererLimits limits);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Opens a PDF from a copy of `bytes`, with no password. A document without
  // pages opens. Fails with "open pdf: <cause>" or "page count: <cause>".
  base::Result<std::unique_ptr<Document>> Open(std::string_view bytes);

  // Ends the PDFium instance and hands it back for another renderer. Safe to
  // call twice. Documents still open fail from then on.
  void Close();

  const RendererLimits& Limits() const { return limits_; }

 private:
  friend class Document;
  friend class DevicePage;
  friend class PageBands;
  Renderer() = default;
  friend class RendererTestPeer;  // tests make PDFium fault
  // Runs fn under the trap guard; after a fault drops the instance, which
  // ends every document opened in it. fn must hold plain values only.
  template <class F>
  base::Error callLocked(F&& fn) REQUIRES(mu_) {
    return callLocked([](void* f) { (*static_cast<F*>(f))(); }, &fn);
  }
  base::Error callLocked(void (*fn)(void*), void* arg) REQUIRES(mu_);
  base::Error liveLocked(uint64_t generation) const REQUIRES(mu_);
  // Frees a drawn page's bitmap and hands its buffer back, unless a fault
  // took the instance (of `generation`) with them.
  void dropLocked(uint64_t generation, uint32_t bitmap, PdfiumBuffer buffer) REQUIRES(mu_);
  // A page buffer inside the instance, at least `bytes` long; empty when
  // PDFium has no room for it. One buffer serves page after page and job
  // after job: a page-sized block freed between pages is carved up by the
  // next page's small allocations, and the next page's buffer would then grow
  // PDFium's memory (which never shrinks) by another page.
  base::Result<PdfiumBuffer> takePageBufferLocked(size_t bytes) REQUIRES(mu_);
  void returnPageBufferLocked(PdfiumBuffer buffer) REQUIRES(mu_);
  // Draws rows [top, top + rows) of `page` into `bitmap`, which holds the
  // whole page at width x height pixels, and leaves the other rows untouched.
  base::Error drawRowsLocked(uint32_t bitmap, uint32_t page, double widthPt, double heightPt,
                             int width, int height, int top, int rows, uint32_t flags)
      REQUIRES(mu_);
  // Drops the instance (and everything in it) for a fresh one at the next
  // Open.
  void dropInstanceLocked() REQUIRES(mu_);

  // Serialises every PDFium call of this renderer and guards the fields
  // below but limits_; the process's instance slot lock is taken under it.
  base::Mutex mu_;
  bool pool_ GUARDED_BY(mu_) = false;  // holds the process's instance slot
  // Absent after a fault until the next Open; a device page may keep an
  // instance a little longer.
  std::shared_ptr<PdfiumInstance> instance_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  int openDocuments_ GUARDED_BY(mu_) = 0;  // in the instance of generation_
  bool closed_ GUARDED_BY(mu_) = false;
  RendererLimits limits_;                    // set at creation
  PdfiumBuffer pageBuffer_ GUARDED_BY(mu_);  // a free one in instance_, whose end takes it along
};

}  // namespace qb::pdfrender
