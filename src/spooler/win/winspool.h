// The seam to the Windows print spooler and GDI page printing
//.
//
// `winspool` is the interface through which WinSpooler and the PDF
// path reach the spooler; everything above it works only with the
// records defined here. `realWinspool` is its one implementation. Its
// algorithms (two-call size patterns, partial writes, the device-mode table,
// the page loop) are written portably over `Win32Api` (win32_api.h), a small
// table of the Win32 procedures they call: on Windows that table is bound to
// winspool.drv and gdi32.dll (win32_binding_winspool_windows.cc, win32_binding_gdi_windows.cc);
// tests bind it to an in-memory fake (tests/support/win32_api_fake.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "spooler/capabilities.h"

namespace qb::spooler::win {

class Win32Api;

// One printer row as enumerated (PRINTER_INFO_2W).
struct winPrinter {
  std::string Name;         // pPrinterName
  std::string Port;         // pPortName
  uint32_t Status = 0;      // PRINTER_STATUS_* bits
  uint32_t Attributes = 0;  // PRINTER_ATTRIBUTE_* bits
};

// What a printer's driver reports about itself. An empty list means that the
// driver reported nothing for that capability or that the query failed.
using winDevCaps = PrinterCapabilities;

// The print options of a GDI job (filled by the PDF path, applied by SubmitGDI).
struct gdiOptions {
  int Copies = 1;
  std::string Duplex;           // "", "none", "long_edge", "short_edge"
  std::optional<bool> Color;    // absent: not set
  std::optional<bool> Collate;  // absent: not set
  std::string Paper;            // driver paper name; "" not set
  int DPI = 0;                  // 0 not set

  // True when nothing is set: the job prints with the printer's defaults.
  bool empty() const;
};

// The options as their fields in declaration order ("%+v"):
//   {Copies:2 Duplex:long_edge Color:true Collate:<nil> Paper:A4 DPI:300}
// A set optional bool shows its value, an absent one <nil>.
std::string formatGdiOptions(const gdiOptions& o);

// The bytes of one page image. It adopts a buffer filled elsewhere, so a page
// rendered by the PDF path reaches the device in the buffer it was rendered
// into, without a second page-sized copy. Move-only for the same reason.
class PageBytes {
 public:
  PageBytes() = default;
  PageBytes(std::unique_ptr<uint8_t[]> bytes, size_t size)
      : bytes_(std::move(bytes)), size_(bytes_ ? size : 0) {}
  // Bytes that live elsewhere (a page left in the renderer's memory), kept
  // there by `owner` until the page is done with them.
  PageBytes(uint8_t* bytes, size_t size, std::shared_ptr<void> owner)
      : borrowed_(bytes), size_(bytes ? size : 0), owner_(std::move(owner)) {}
  ~PageBytes() { release(); }
  PageBytes(PageBytes&& o) noexcept
      : bytes_(std::move(o.bytes_)),
        borrowed_(std::exchange(o.borrowed_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        owner_(std::move(o.owner_)) {}
  PageBytes& operator=(PageBytes&& o) noexcept {
    if (this != &o) {
      release();
      bytes_ = std::move(o.bytes_);
      borrowed_ = std::exchange(o.borrowed_, nullptr);
      size_ = std::exchange(o.size_, 0);
      owner_ = std::move(o.owner_);
    }
    return *this;
  }

  // n bytes of value `fill`.
  void assign(size_t n, uint8_t fill);
  // Keeps the first n bytes; bytes added at the end are 0.
  void resize(size_t n);

  uint8_t* data() { return borrowed_ ? borrowed_ : bytes_.get(); }
  const uint8_t* data() const { return borrowed_ ? borrowed_ : bytes_.get(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  uint8_t operator[](size_t i) const { return data()[i]; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), size_}; }

 private:
  void release() {
    bytes_.reset();
    borrowed_ = nullptr;
    owner_.reset();
    size_ = 0;
  }

  std::unique_ptr<uint8_t[]> bytes_;
  uint8_t* borrowed_ = nullptr;
  size_t size_ = 0;
  std::shared_ptr<void> owner_;
};

// Draws rows [top, top + rows) of a page: rows x width pixels laid out as
// gdiPage::BGRA. The bytes need only live until the band is drawn.
using GdiBandFunc = std::function<base::Result<PageBytes>(int top, int rows)>;

// A page is sent to the device a band of rows at a time, each band at most
// this many bytes of 32-bit pixels (a letter page at 600 dpi is 17 bands):
// whatever the page's size, a band is what is in memory at once.
inline constexpr size_t kGdiBandBytes = size_t{8} << 20;

// One page: Width x Height pixels, 4 bytes each (blue, green, red, alpha),
// rows packed from the top row down. Either all of them in BGRA, or drawn a
// band at a time by Bands (BGRA then stays empty).
struct gdiPage {
  int Width = 0;
  int Height = 0;
  PageBytes BGRA;
  GdiBandFunc Bands;
};

// The rows of a page's band per kGdiBandBytes: at least one.
int gdiBandRows(int width);

// Renders page `pageIndex` (0-based) for a device of `dpi` dots per inch.
using GdiPageFunc = std::function<base::Result<gdiPage>(int pageIndex, int dpi)>;

// JobStatus's answer: the JOB_STATUS_* bits, and whether the spooler knows the job.
struct WinJobStatus {
  uint32_t Status = 0;
  bool Found = false;
};

// One job of a printer's queue as listed (JOB_INFO_1W).
struct winJob {
  uint32_t ID = 0;      // JobId
  uint32_t Status = 0;  // JOB_STATUS_* bits
};

// A raw document as the spooler is handed it: a staged file, read a piece at
// a time so that a large document is never held whole in memory, or bytes
// the caller holds for the call.
class RawDocument {
 public:
  RawDocument(std::string_view bytes) : bytes_(bytes) {}    // NOLINT: implicit
  RawDocument(const char* bytes) : bytes_(bytes) {}         // NOLINT: implicit
  RawDocument(const std::string& bytes) : bytes_(bytes) {}  // NOLINT: implicit
  explicit RawDocument(const base::InputFile& file) : file_(&file) {}

  int64_t Size() const { return file_ ? file_->Size() : static_cast<int64_t>(bytes_.size()); }
  // Up to `n` bytes at `offset`; 0 past the end.
  base::Result<size_t> ReadAt(int64_t offset, char* out, size_t n) const {
    if (file_) return file_->ReadAt(offset, out, n);
    if (offset < 0 || static_cast<uint64_t>(offset) >= bytes_.size()) return size_t{0};
    return bytes_.copy(out, n, static_cast<size_t>(offset));
  }

 private:
  std::string_view bytes_;
  const base::InputFile* file_ = nullptr;
};

// The raw spooler operations. Each operation that needs a printer handle opens
// and closes its own, so calls may run at the same time from several tasks.
// The Windows calls themselves cannot be cancelled: the two submissions look
// at the context between pages and between pieces of a raw document, and
// stop there (see each); the other operations run to their end once started.
class winspool {
 public:
  virtual ~winspool() = default;

  // Tells the spooler to delete the job. There is no not-found case: any
  // failure, a job that has already left the queue included, is an error.
  virtual base::Error CancelJob(const base::ContextPtr& ctx, const std::string& printer,
                                uint32_t jobID) = 0;
  // A filled record even when the driver answers only some queries; an error
  // only for names that cannot be converted (a NUL inside).
  virtual base::Result<winDevCaps> DeviceCapabilities(const base::ContextPtr& ctx,
                                                      const std::string& printer,
                                                      const std::string& port) = 0;
  // Every job in the printer's queue, in queue order; an empty list when the
  // queue is empty. Callers take a job missing from the list to have left the
  // spooler, so a queue that cannot be read whole is an error, never a shorter
  // list.
  virtual base::Result<std::vector<winJob>> EnumJobs(const base::ContextPtr& ctx,
                                                     const std::string& printer) = 0;
  // Every local and connected printer once, in spooler order; an empty list
  // when the machine has none; an error only when the listing itself fails.
  virtual base::Result<std::vector<winPrinter>> EnumPrinters(const base::ContextPtr& ctx) = 0;
  // The job of the printer's queue that TagJob tagged with `tag`, the newest
  // when several are; none when no job carries it. An error when the spooler
  // keeps no job properties (before Windows 10) or the queue cannot be read.
  virtual base::Result<std::optional<uint32_t>> FindTaggedJob(const base::ContextPtr& ctx,
                                                              const std::string& printer,
                                                              const std::string& tag) = 0;
  // Found = false (with no error) when the spooler no longer knows the job.
  // This and EnumJobs fail with ERROR_INVALID_PRINTER_NAME (the error's
  // base::WinErrorDetail) when the spooler does not know the printer, or no
  // longer does.
  virtual base::Result<WinJobStatus> JobStatus(const base::ContextPtr& ctx,
                                               const std::string& printer, uint32_t jobID) = 0;
  // Prints `pageCount` pages, asking `page` for each one (in order, once each,
  // on the calling thread) just before drawing it. The spooler job ID.
  // A context that has ended before the call starts no document; one that
  // ends during it stops the call before the next page, with the document
  // aborted (the spooler erases it) and an error wrapping the context's.
  virtual base::Result<uint32_t> SubmitGDI(const base::ContextPtr& ctx, const std::string& printer,
                                           const std::string& title, const gdiOptions& opts,
                                           int pageCount, const GdiPageFunc& page) = 0;
  // Writes `document` `copies` times back to back (once when copies < 1) into
  // one "RAW" spooler document and returns its job ID. The copies are written
  // one after another, a piece at a time, never multiplied in memory.
  // (The front could pass the document already multiplied; taking the count keeps
  // memory at one copy whatever the product is.)
  // Copies that would write more than 1 GiB in all are refused before any
  // Windows call; the driver's copy count (DC_COPIES) plays no part.
  // A context that has ended before the call opens no printer; one that ends
  // during it stops the writing before the next piece and deletes the job
  // before its document ends, so nothing of it prints; the error wraps the
  // context's.
  virtual base::Result<uint32_t> SubmitRaw(const base::ContextPtr& ctx, const std::string& printer,
                                           const std::string& title, const RawDocument& document,
                                           int64_t copies) = 0;
  // Keeps `tag` with the job as a job named property, which no user sees;
  // fails where the spooler has no such properties (before Windows 10).
  virtual base::Error TagJob(const base::ContextPtr& ctx, const std::string& printer,
                             uint32_t jobID, const std::string& tag) = 0;
};

// The implementation over the Win32 procedures of `api`. Holds nothing but the
// table and its logger; only SubmitGDI logs.
class realWinspool : public winspool {
 public:
  realWinspool(std::shared_ptr<Win32Api> api, base::LoggerPtr log);

  base::Error CancelJob(const base::ContextPtr& ctx, const std::string& printer,
                        uint32_t jobID) override;
  base::Result<winDevCaps> DeviceCapabilities(const base::ContextPtr& ctx,
                                              const std::string& printer,
                                              const std::string& port) override;
  base::Result<std::vector<winJob>> EnumJobs(const base::ContextPtr& ctx,
                                             const std::string& printer) override;
  base::Result<std::vector<winPrinter>> EnumPrinters(const base::ContextPtr& ctx) override;
  base::Result<std::optional<uint32_t>> FindTaggedJob(const base::ContextPtr& ctx,
                                                      const std::string& printer,
                                                      const std::string& tag) override;
  base::Result<WinJobStatus> JobStatus(const base::ContextPtr& ctx, const std::string& printer,
                                       uint32_t jobID) override;
  base::Result<uint32_t> SubmitGDI(const base::ContextPtr& ctx, const std::string& printer,
                                   const std::string& title, const gdiOptions& opts, int pageCount,
                                   const GdiPageFunc& page) override;
  base::Result<uint32_t> SubmitRaw(const base::ContextPtr& ctx, const std::string& printer,
                                   const std::string& title, const RawDocument& document,
                                   int64_t copies) override;
  base::Error TagJob(const base::ContextPtr& ctx, const std::string& printer, uint32_t jobID,
                     const std::string& tag) override;

  // `log`, or the process's default logger when absent.
  base::LoggerPtr logger() const;
  Win32Api& api() const { return *api_; }

 private:
  std::shared_ptr<Win32Api> api_;
  base::LoggerPtr log_;
};

// The destination of a W x H image scaled to fit an AW x AH area, keeping its
// proportions and centred: x, y, width, height (64-bit, truncating division).
struct GdiRect {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const GdiRect&) const = default;
};
GdiRect fitRect(int64_t W, int64_t H, int64_t AW, int64_t AH);

// The device rows [top, bottom) that rows [top, top + rows) of an image
// `height` rows high take when the image is drawn at `page` (fitRect's
// answer). Whole device rows, rounded so that neighbouring bands meet
// exactly: the bands of a page together cover `page`'s rows once.
struct GdiBand {
  int64_t top = 0, bottom = 0;
  bool operator==(const GdiBand&) const = default;
};
GdiBand bandRect(const GdiRect& page, int64_t height, int64_t top, int64_t rows);

}  // namespace qb::spooler::win
