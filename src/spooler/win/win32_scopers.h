// Printer functions shared by realWinspool's operations and its GDI
// page printing, and the scoped owners of every handle, document,
// page and device context they acquire. Internal to the spooler adapter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "spooler/win/win32_api.h"
#include "spooler/win/winspool.h"

namespace qb::spooler::win {

// An open printer handle; ClosePrinter when reset or destroyed (closePrinter:
// its result is ignored).
class ScopedPrinter {
 public:
  ScopedPrinter() = default;
  ScopedPrinter(Win32Api* api, PrinterHandle h) : api_(api), h_(h) {}
  ScopedPrinter(ScopedPrinter&& o) noexcept
      : api_(std::exchange(o.api_, nullptr)), h_(std::exchange(o.h_, nullptr)) {}
  ScopedPrinter& operator=(ScopedPrinter&& o) noexcept {
    if (this != &o) {
      reset();
      api_ = std::exchange(o.api_, nullptr);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ScopedPrinter(const ScopedPrinter&) = delete;
  ScopedPrinter& operator=(const ScopedPrinter&) = delete;
  ~ScopedPrinter() { reset(); }

  PrinterHandle get() const { return h_; }
  void reset() {
    if (api_ && h_) api_->ClosePrinter(h_);
    h_ = nullptr;
  }

 private:
  Win32Api* api_ = nullptr;
  PrinterHandle h_ = nullptr;
};

// A call made once when the scope ends, unless disarmed by calling it early:
// EndDocPrinter, EndPagePrinter, EndPage, AbortDoc, DeleteDC.
template <class H, class R>
class ScopedCall {
 public:
  using Fn = R (Win32Api::*)(H);
  ScopedCall(Win32Api* api, H h, Fn fn) : api_(api), h_(h), fn_(fn) {}
  ScopedCall(const ScopedCall&) = delete;
  ScopedCall& operator=(const ScopedCall&) = delete;
  ~ScopedCall() {
    if (armed_) (api_->*fn_)(h_);
  }
  // Makes the call now and returns its result; the scope's end then does nothing.
  R callNow() {
    armed_ = false;
    return (api_->*fn_)(h_);
  }
  // The scope's end does nothing (another call takes the place of this one).
  void release() { armed_ = false; }
  H get() const { return h_; }

 private:
  Win32Api* api_;
  H h_;
  Fn fn_;
  bool armed_ = true;
};

// OpenPrinterW with no defaults. Fails with "OpenPrinter ", the quoted name,
// ": " and the system's reason; a name holding a NUL gives the conversion error
// before any Windows call.
base::Result<ScopedPrinter> openPrinter(Win32Api& api, const std::string& name);
// The printer's port (GetPrinterW level 2, pPortName), or "" when it cannot be read.
std::string printerPort(Win32Api& api, PrinterHandle printer);
// DeviceCapabilitiesW without an output buffer or device mode: the driver's
// answer unchanged (-1 on failure).
int32_t deviceCapabilities(Win32Api& api, const char16_t* device, const char16_t* port,
                           uint16_t capability);
// The names of a name-array capability, each read from a slot of `width`
// UTF-16 units up to its first NUL (a full slot gives all its units). Empty
// when the driver answers nothing.
std::vector<std::string> dcNames(Win32Api& api, const char16_t* device, const char16_t* port,
                                 uint16_t capability, size_t width);

// GDI page printing helpers.
// The negotiated DEVMODEW for `opts`, or nothing when the driver's device mode
// cannot be had (under 168 bytes included) or the merge fails.
std::optional<std::vector<uint8_t>> jobDevmode(Win32Api& api, PrinterHandle printer,
                                               const std::u16string& name, const gdiOptions& opts);
// The driver's paper ID of the paper named `paper` (case folded), if any.
std::optional<int16_t> paperID(Win32Api& api, const std::u16string& name, std::string_view paper);
// How drawing a page ended: the step that failed (none on success) and its
// error.
struct PageDrawResult {
  enum class Step { kNone, kRender, kStopped, kDevice } step = Step::kNone;
  base::Error err;
};
// Draws one page image scaled to fit the printable area, inside its own page,
// a band of at most kGdiBandBytes at a time (from page.Bands, or from
// page.BGRA). A band of only black and white pixels goes as 1 bit a pixel;
// else, when `grey`, as 8-bit grey with a grey colour table; else as the
// 32-bit pixels. Between bands `stop` is asked whether to go on; its error
// ends the page (kStopped). A band that cannot be had is kRender; a Windows
// call that fails, or an image without pixels, kDevice.
// Where the driver declared PNG images (`png`), each band is offered to it
// as a PNG (CHECKPNGFORMAT) and sent so when it takes it.
PageDrawResult blitPage(Win32Api& api, DcHandle dc, const gdiPage& page, int printableWidth,
                        int printableHeight, bool grey, bool png,
                        const std::function<base::Error()>& stop);
// A PNG of `rows` rows of `width` pixels of `channels` bytes each (1 grey,
// 3 red, green, blue), `stride` bytes apart; empty when it cannot be made.
std::string encodePNG(const uint8_t* pixels, int width, int rows, int stride, int channels);
int32_t getDeviceCaps(Win32Api& api, DcHandle dc, int32_t index);

// A buffer for a Windows answer of `bytes` bytes, aligned for the records
// Windows lays out in it.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(size_t bytes) : words_((bytes + 7) / 8 + 1, 0), size_(bytes) {}
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()); }
  size_t size() const { return size_; }

 private:
  std::vector<uint64_t> words_;
  size_t size_;
};

}  // namespace qb::spooler::win
