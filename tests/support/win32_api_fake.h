// An in-memory Windows spooler and GDI behind the Win32Api table
// (src/spooler/win/win32_api.h), so that realWinspool's algorithms, the GDI page
// loop and WinSpooler above them run and are tested on any system.
//
// A test adds printers (with their driver's answers), scripts failures of any
// procedure (every call or the n-th), the byte counts WritePrinter reports,
// job status bits and disappearing jobs, a printer whose job listing fails,
// a printer removed while jobs wait in it (also while a handle to it is
// open), and then reads back the jobs (bytes, pages, blits, device mode) and
// the counters of every acquired and released handle, document, page and
// device context. The fake also counts misuse:
// a handle used after it was closed, a document ended while its page is open,
// a device context used from another thread than the one that created it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "spooler/win/win32_api.h"

namespace qb::testing {

// Windows error codes the fake uses.
inline constexpr uint32_t kErrAccessDenied = 5;             // ERROR_ACCESS_DENIED
inline constexpr uint32_t kErrInvalidHandle = 6;            // ERROR_INVALID_HANDLE
inline constexpr uint32_t kErrInvalidParameter = 87;        // ERROR_INVALID_PARAMETER
inline constexpr uint32_t kErrInsufficientBuffer = 122;     // ERROR_INSUFFICIENT_BUFFER
inline constexpr uint32_t kErrInvalidPrinterName = 1801;    // ERROR_INVALID_PRINTER_NAME
inline constexpr uint32_t kErrNotEnoughMemory = 8;          // ERROR_NOT_ENOUGH_MEMORY
inline constexpr uint32_t kErrProcNotFound = 127;           // ERROR_PROC_NOT_FOUND
inline constexpr uint32_t kErrNotFound = 1168;              // ERROR_NOT_FOUND
inline constexpr uint32_t kErrRpcServerUnavailable = 1722;  // RPC_S_SERVER_UNAVAILABLE

struct FakePrinter {
  std::string name;
  std::string port = "USB001";
  uint32_t status = 0;      // PRINTER_STATUS_* bits
  uint32_t attributes = 0;  // PRINTER_ATTRIBUTE_* bits

  // DeviceCapabilitiesW answers.
  int32_t duplex = 1;    // DC_DUPLEX
  int32_t collate = 1;   // DC_COLLATE
  int32_t color = 1;     // DC_COLORDEVICE
  int32_t copies = 999;  // DC_COPIES
  // DC_PAPERNAMES (slots of 64 units; a name of 64 or more units fills its
  // slot without a NUL), DC_PAPERS (paper IDs; default 1..n), DC_PAPERSIZE.
  std::vector<std::string> paperNames;
  std::vector<uint16_t> paperIDs;
  std::vector<std::pair<int32_t, int32_t>> paperSizes;
  std::vector<std::string> bins;                         // DC_BINNAMES, slots of 24 units
  std::vector<std::pair<int32_t, int32_t>> resolutions;  // DC_ENUMRESOLUTIONS
  // Capabilities whose query with an output buffer fails (-1).
  std::set<uint16_t> failFetch;

  // DocumentPropertiesW: the size of the driver's device mode (0 or negative
  // fails the size query), the default paper ID it reports.
  int32_t devmodeSize = 220;
  int16_t defaultPaper = 9;  // DMPAPER_A4

  // GetDeviceCaps answers (LOGPIXELSX follows dmPrintQuality when the device
  // mode of the DC sets it).
  int32_t dpi = 600;
  int32_t horzRes = 4800;
  int32_t vertRes = 6400;

  // The driver declares PNG images (QUERYESCSUPPORT with CHECKPNGFORMAT) and
  // accepts any image that starts with PNG's signature (CHECKPNGFORMAT).
  bool acceptsPng = false;

  // EnumJobsW on this printer fails with this Windows error code (0: it lists).
  uint32_t enumJobsError = 0;
};

struct FakeBlit {
  int32_t x, y, w, h;  // destination
  int32_t srcW, srcH;  // source size
  spooler::win::bitmapInfoHeader header;
  uint32_t usage, rop;
  std::string firstPixel;         // the first 4 bytes of the image
  std::string pixels;             // the whole image when SetKeepPixels(true), rows padded
  std::vector<uint32_t> palette;  // the colour table of a 1- or 8-bit image (RGBQUADs)
  std::string png;                // a BI_PNG image's bytes
  const void* bits = nullptr;     // where the image was
};

struct FakeJob {
  uint32_t id = 0;
  std::string printer;
  std::string title;
  std::string datatype;  // "RAW" for SubmitRaw, "" for GDI documents
  bool gdi = false;
  enum State { kOpen, kEnded, kAborted } state = kOpen;
  uint32_t status = 0;   // JOB_STATUS_* bits GetJobW and EnumJobsW report
  bool inQueue = true;   // false once deleted or removed: the spooler no longer knows it
  bool deleted = false;  // SetJobW delete was called

  // RAW documents.
  std::string data;                       // what was written, up to the fake's keepBytes limit
  uint64_t bytes = 0;                     // everything written
  std::vector<uint32_t> offered;          // cbBuf of each WritePrinter call
  std::vector<const void*> writeBuffers;  // pBuf of each WritePrinter call
  int pagesStarted = 0, pagesEnded = 0;

  // GDI documents.
  std::vector<FakeBlit> blits;
  std::optional<std::vector<uint8_t>> devmode;  // the device mode given to CreateDCW

  // Job named properties (string values only).
  std::map<std::string, std::string> properties;
};

struct FakeCounters {
  int printerOpens = 0, printerCloses = 0;
  int docStarts = 0, docEnds = 0;                          // StartDocPrinterW / EndDocPrinter
  int pageStarts = 0, pageEnds = 0;                        // StartPagePrinter / EndPagePrinter
  int dcCreates = 0, dcDeletes = 0;                        // CreateDCW / DeleteDC
  int gdiDocStarts = 0, gdiDocEnds = 0, gdiDocAborts = 0;  // StartDocW / EndDoc / AbortDoc
  int gdiPageStarts = 0, gdiPageEnds = 0;                  // StartPage / EndPage
  // Misuse: a closed or unknown handle used, releases out of order, a DC used
  // from another thread than its creator's.
  int badHandles = 0, outOfOrder = 0, wrongThread = 0;
  // GetJobNamedPropertyValue answers not yet given to FreePrintPropertyValue.
  int propertyValuesHeld = 0;

  int openPrinters() const { return printerOpens - printerCloses; }
  int openDCs() const { return dcCreates - dcDeletes; }
  // Everything acquired was released, and nothing was misused.
  bool balanced() const {
    return printerOpens == printerCloses && docStarts == docEnds && pageStarts == pageEnds &&
           dcCreates == dcDeletes && gdiDocStarts == gdiDocEnds + gdiDocAborts &&
           gdiPageStarts == gdiPageEnds && badHandles == 0 && outOfOrder == 0 && wrongThread == 0 &&
           propertyValuesHeld == 0;
  }
};

class FakeWinApi : public spooler::win::Win32Api {
 public:
  FakeWinApi() = default;

  // ---- scripting -----------------------------------------------------------
  void AddPrinter(FakePrinter p);
  FakePrinter& Printer(const std::string& name);  // must exist
  void RemovePrinter(const std::string& name);
  // Fails the n-th call (1-based) of `proc`, or every call when n is 0, with
  // Windows error `code`. `proc` is the procedure's name ("WritePrinter").
  void Fail(const std::string& proc, uint32_t code, int nth = 0);
  // The count WritePrinter reports for an offer of `offered` bytes (its n-th
  // call, 1-based); by default all of it.
  void SetWriteSize(std::function<uint32_t(uint32_t offered, int call)> fn);
  // WritePrinter keeps at most this many bytes of each job (the count goes on).
  void SetKeepBytes(uint64_t n);
  // Called after each successful EndPage with the number of pages the job has
  // ended, outside the fake's lock (so it may call into anything).
  void SetOnPageEnded(std::function<void(int pagesEnded)> fn);
  // Called after each successful StretchDIBits with the number of images the
  // job has been drawn, outside the fake's lock.
  void SetOnBlit(std::function<void(int blits)> fn);
  // StretchDIBits keeps a copy of every image (FakeBlit::pixels).
  void SetKeepPixels(bool v);
  void SetLoadError(std::optional<uint32_t> code);
  void SetNextJobID(uint32_t id);
  void SetJobStatus(uint32_t id, uint32_t status);
  // The job leaves the queue: GetJobW and EnumJobsW no longer know it.
  void RemoveJob(uint32_t id);
  // How GetJobW answers for a job it does not know: by default the size query
  // reports 0 bytes; when set, the size query reports a size and the fetch
  // fails with ERROR_INVALID_PARAMETER (a job that left between the calls).
  void SetGoneJobFailsFetch(bool v);
  // Called at the start of each EnumJobsW call with its number (1-based),
  // outside the fake's lock, so that it may add a job between a listing's size
  // query and its fetch.
  void SetOnEnumJobs(std::function<void(int call)> fn);
  // The same for GetJobW, so that a printer may go while a handle to it is
  // open: EnumJobsW and GetJobW on such a handle fail with
  // ERROR_INVALID_PRINTER_NAME, as OpenPrinterW does for its name.
  void SetOnGetJob(std::function<void(int call)> fn);

  // ---- inspection ----------------------------------------------------------
  FakeCounters Counters() const;
  std::vector<FakeJob> Jobs() const;
  std::optional<FakeJob> Job(uint32_t id) const;
  // Procedure names in call order ("OpenPrinterW", "ClosePrinter", ...).
  std::vector<std::string> Calls() const;
  void ClearCalls();
  // How many times `proc` was called.
  int CallCount(const std::string& proc) const;

  // ---- Win32Api ----------------------------------------------------------------
  base::Error LoadSpooler() override;
  uint32_t LastError() override;
  std::string ErrorText(uint32_t code) override;

  int32_t DocumentPropertiesW(spooler::win::PrinterHandle printer, const char16_t* device,
                              uint8_t* out, const uint8_t* in, uint32_t mode) override;
  bool EnumPrintersW(uint32_t flags, const char16_t* name, uint32_t level, uint8_t* buf,
                     uint32_t cbBuf, uint32_t* needed, uint32_t* returned) override;
  bool OpenPrinterW(const char16_t* name, spooler::win::PrinterHandle* printer) override;
  bool ClosePrinter(spooler::win::PrinterHandle printer) override;
  uint32_t StartDocPrinterW(spooler::win::PrinterHandle printer, uint32_t level,
                            const spooler::win::DocInfo1* info) override;
  bool EndDocPrinter(spooler::win::PrinterHandle printer) override;
  bool StartPagePrinter(spooler::win::PrinterHandle printer) override;
  bool EndPagePrinter(spooler::win::PrinterHandle printer) override;
  bool WritePrinter(spooler::win::PrinterHandle printer, const void* buf, uint32_t cbBuf,
                    uint32_t* written) override;
  bool EnumJobsW(spooler::win::PrinterHandle printer, uint32_t firstJob, uint32_t noJobs,
                 uint32_t level, uint8_t* buf, uint32_t cbBuf, uint32_t* needed,
                 uint32_t* returned) override;
  bool GetJobW(spooler::win::PrinterHandle printer, uint32_t jobID, uint32_t level, uint8_t* buf,
               uint32_t cbBuf, uint32_t* needed) override;
  bool GetPrinterW(spooler::win::PrinterHandle printer, uint32_t level, uint8_t* buf,
                   uint32_t cbBuf, uint32_t* needed) override;
  bool SetJobW(spooler::win::PrinterHandle printer, uint32_t jobID, uint32_t level, uint8_t* job,
               uint32_t command) override;
  int32_t DeviceCapabilitiesW(const char16_t* device, const char16_t* port, uint16_t capability,
                              void* output, const uint8_t* devmode) override;
  uint32_t SetJobNamedProperty(spooler::win::PrinterHandle printer, uint32_t jobID,
                               const spooler::win::PrintNamedProperty* property) override;
  uint32_t GetJobNamedPropertyValue(spooler::win::PrinterHandle printer, uint32_t jobID,
                                    const char16_t* name,
                                    spooler::win::PrintPropertyValue* value) override;
  void FreePrintPropertyValue(spooler::win::PrintPropertyValue* value) override;

  spooler::win::DcHandle CreateDCW(const char16_t* driver, const char16_t* device,
                                   const char16_t* output, const uint8_t* devmode) override;
  bool DeleteDC(spooler::win::DcHandle dc) override;
  int32_t StartDocW(spooler::win::DcHandle dc, const spooler::win::docInfoGDI* info) override;
  int32_t EndDoc(spooler::win::DcHandle dc) override;
  int32_t AbortDoc(spooler::win::DcHandle dc) override;
  int32_t StartPage(spooler::win::DcHandle dc) override;
  int32_t EndPage(spooler::win::DcHandle dc) override;
  int32_t StretchDIBits(spooler::win::DcHandle dc, int32_t xDest, int32_t yDest, int32_t destWidth,
                        int32_t destHeight, int32_t xSrc, int32_t ySrc, int32_t srcWidth,
                        int32_t srcHeight, const void* bits,
                        const spooler::win::bitmapInfoHeader* info, uint32_t usage,
                        uint32_t rop) override;
  int32_t GetDeviceCaps(spooler::win::DcHandle dc, int32_t index) override;
  // QUERYESCSUPPORT for CHECKPNGFORMAT, and CHECKPNGFORMAT itself, answer as
  // the printer's acceptsPng says; every other escape is unknown (0).
  int32_t ExtEscape(spooler::win::DcHandle dc, int32_t escape, int32_t cbInput, const void* in,
                    int32_t cbOutput, void* out) override;

 private:
  int32_t endPage(spooler::win::DcHandle dc, int* pagesEnded,
                  std::function<void(int)>* onPageEnded);
  int32_t stretchDIBits(spooler::win::DcHandle dc, int32_t xDest, int32_t yDest, int32_t destWidth,
                        int32_t destHeight, int32_t xSrc, int32_t ySrc, int32_t srcWidth,
                        int32_t srcHeight, const void* bits,
                        const spooler::win::bitmapInfoHeader* info, uint32_t usage, uint32_t rop);

  struct Handle {
    std::string printer;
    uint32_t job = 0;  // open RAW document
    bool pageOpen = false;
  };
  struct DC {
    std::string printer;
    std::thread::id thread;
    std::optional<std::vector<uint8_t>> devmode;
    uint32_t job = 0;  // open GDI document
    bool pageOpen = false;
  };

  // Records the call and returns the scripted error of this call, if any.
  std::optional<uint32_t> enter(const std::string& proc);
  FakePrinter* findPrinter(const std::string& name);
  Handle* findHandle(spooler::win::PrinterHandle h);
  DC* findDC(spooler::win::DcHandle dc, const char* proc);
  FakeJob* findJob(uint32_t id);
  uint32_t newJob(const std::string& printer, bool gdi);

  mutable std::mutex mu_;
  std::vector<FakePrinter> printers_;
  std::map<uintptr_t, Handle> handles_;
  std::map<uintptr_t, DC> dcs_;
  std::vector<FakeJob> jobs_;
  uintptr_t nextHandle_ = 0x1000;
  uint32_t nextJob_ = 1;
  std::map<std::string, std::vector<std::pair<int, uint32_t>>> failures_;
  std::map<std::string, int> callCounts_;
  std::vector<std::string> calls_;
  std::function<uint32_t(uint32_t, int)> writeSize_;
  std::function<void(int)> onPageEnded_;
  std::function<void(int)> onBlit_;
  std::function<void(int)> onEnumJobs_;
  std::function<void(int)> onGetJob_;
  uint64_t keepBytes_ = UINT64_MAX;
  bool keepPixels_ = false;
  std::optional<uint32_t> loadError_;
  bool goneJobFailsFetch_ = false;
  FakeCounters counters_;
};

// A kept image (SetKeepPixels) as 32-bit pixels, 4 bytes each (blue, green,
// red, and the fourth byte, 255 for an entry of a colour table), rows packed:
// what the device was sent, whatever its depth.
std::string BlitBGRA(const FakeBlit& b);

// Reads a 16-bit / 32-bit field of a DEVMODEW byte buffer.
int16_t DevmodeShort(const std::vector<uint8_t>& dm, size_t offset);
uint32_t DevmodeFields(const std::vector<uint8_t>& dm);

}  // namespace qb::testing
