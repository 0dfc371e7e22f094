// The Win32 procedures that realWinspool calls, as a small table with portable
// types, so that its algorithms build and are tested on any system.
//
// Each procedure has the Win32 signature with portable stand-ins: handles are
// opaque pointers, UTF-16 text is char16_t, a DEVMODEW is a byte buffer read
// and written at the offsets below, and the records that cross the boundary
// are declared here with the Windows layout (64-bit). The Windows build checks
// every offset and size against <windows.h> (win32_binding_winspool_windows.cc,
// win32_binding_gdi_windows.cc) and passes these records to Windows as they are.
//
// On Windows the table is bound to winspool.drv and gdi32.dll, loaded from the
// system directory and bound by name on first call (windowsWinApi, the class
// Win32Procs of win32_binding_windows.h). Tests bind it to an in-memory fake
// (tests/support/win32_api_fake.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qb::spooler::win {

// Opaque handles: HANDLE of an open printer, HDC of a printer device context.
struct PrinterHandleTag;
using PrinterHandle = PrinterHandleTag*;
struct DcTag;
using DcHandle = DcTag*;

// Constants of the Win32 API (the names say which; <windows.h> defines the
// same names as macros, hence the k).
inline constexpr uint32_t kPrinterEnumLocal = 0x2;          // PRINTER_ENUM_LOCAL
inline constexpr uint32_t kPrinterEnumConnections = 0x4;    // PRINTER_ENUM_CONNECTIONS
inline constexpr uint32_t kJobControlDelete = 5;            // JOB_CONTROL_DELETE
inline constexpr uint32_t kErrorInvalidParameter = 87;      // ERROR_INVALID_PARAMETER
inline constexpr uint32_t kErrorInsufficientBuffer = 122;   // ERROR_INSUFFICIENT_BUFFER
inline constexpr uint32_t kErrorProcNotFound = 127;         // ERROR_PROC_NOT_FOUND
inline constexpr uint32_t kErrorNotFound = 1168;            // ERROR_NOT_FOUND
inline constexpr uint32_t kErrorInvalidPrinterName = 1801;  // ERROR_INVALID_PRINTER_NAME
inline constexpr int32_t kPropertyTypeString = 1;           // kPropertyTypeString

inline constexpr uint16_t kDcPapers = 2;            // DC_PAPERS
inline constexpr uint16_t kDcPaperSize = 3;         // DC_PAPERSIZE
inline constexpr uint16_t kDcDuplex = 7;            // DC_DUPLEX
inline constexpr uint16_t kDcBinNames = 12;         // DC_BINNAMES
inline constexpr uint16_t kDcEnumResolutions = 13;  // DC_ENUMRESOLUTIONS
inline constexpr uint16_t kDcPaperNames = 16;       // DC_PAPERNAMES
inline constexpr uint16_t kDcCopies = 18;           // DC_COPIES
inline constexpr uint16_t kDcCollate = 22;          // DC_COLLATE
inline constexpr uint16_t kDcColorDevice = 32;      // DC_COLORDEVICE

inline constexpr uint32_t kDmOutBuffer = 2;  // DM_OUT_BUFFER
inline constexpr uint32_t kDmInBuffer = 8;   // DM_IN_BUFFER

inline constexpr int32_t kLogPixelsX = 88;  // LOGPIXELSX
inline constexpr int32_t kHorzRes = 8;      // HORZRES
inline constexpr int32_t kVertRes = 10;     // VERTRES

inline constexpr uint32_t kBiRGB = 0;             // BI_RGB
inline constexpr uint32_t kBiPNG = 5;             // BI_PNG
inline constexpr int32_t kQueryEscSupport = 8;    // QUERYESCSUPPORT
inline constexpr int32_t kCheckPngFormat = 4120;  // CHECKPNGFORMAT
inline constexpr uint32_t kDibRGBColors = 0;      // DIB_RGB_COLORS
inline constexpr uint32_t kSrcCopy = 0xCC0020;    // SRCCOPY
inline constexpr int32_t kGdiError = -1;          // GDI_ERROR

// DEVMODEW: byte offsets of the fields jobDevmode reads or writes, and the
// dmFields bits and values it sets.
namespace devmode {
inline constexpr size_t kSize = 68;          // dmSize (WORD)
inline constexpr size_t kDriverExtra = 70;   // dmDriverExtra (WORD)
inline constexpr size_t kFields = 72;        // dmFields (DWORD)
inline constexpr size_t kPaperSize = 78;     // dmPaperSize (short)
inline constexpr size_t kCopies = 86;        // dmCopies (short)
inline constexpr size_t kPrintQuality = 90;  // dmPrintQuality (short)
inline constexpr size_t kColor = 92;         // dmColor (short)
inline constexpr size_t kDuplex = 94;        // dmDuplex (short)
inline constexpr size_t kCollate = 100;      // dmCollate (short)
inline constexpr size_t kMinimum = 168;      // smallest device mode jobDevmode uses
inline constexpr size_t kPublicSize = 220;   // sizeof(DEVMODEW)

inline constexpr uint32_t kFieldPaperSize = 0x2;       // DM_PAPERSIZE
inline constexpr uint32_t kFieldCopies = 0x100;        // DM_COPIES
inline constexpr uint32_t kFieldPrintQuality = 0x400;  // DM_PRINTQUALITY
inline constexpr uint32_t kFieldColor = 0x800;         // DM_COLOR
inline constexpr uint32_t kFieldDuplex = 0x1000;       // DM_DUPLEX
inline constexpr uint32_t kFieldCollate = 0x8000;      // DM_COLLATE

inline constexpr int16_t kDuplexSimplex = 1;     // DMDUP_SIMPLEX
inline constexpr int16_t kDuplexVertical = 2;    // DMDUP_VERTICAL
inline constexpr int16_t kDuplexHorizontal = 3;  // DMDUP_HORIZONTAL
inline constexpr int16_t kColorMonochrome = 1;   // DMCOLOR_MONOCHROME
inline constexpr int16_t kColorColor = 2;        // DMCOLOR_COLOR
inline constexpr int16_t kCollateFalse = 0;      // DMCOLLATE_FALSE
inline constexpr int16_t kCollateTrue = 1;       // DMCOLLATE_TRUE
}  // namespace devmode

// PRINTER_INFO_2W.
struct PrinterInfo2 {
  char16_t* pServerName;
  char16_t* pPrinterName;
  char16_t* pShareName;
  char16_t* pPortName;
  char16_t* pDriverName;
  char16_t* pComment;
  char16_t* pLocation;
  void* pDevMode;
  char16_t* pSepFile;
  char16_t* pPrintProcessor;
  char16_t* pDatatype;
  char16_t* pParameters;
  void* pSecurityDescriptor;
  uint32_t Attributes;
  uint32_t Priority;
  uint32_t DefaultPriority;
  uint32_t StartTime;
  uint32_t UntilTime;
  uint32_t Status;
  uint32_t cJobs;
  uint32_t AveragePPM;
};

// JOB_INFO_1W.
struct JobInfo1 {
  uint32_t JobId;
  char16_t* pPrinterName;
  char16_t* pMachineName;
  char16_t* pUserName;
  char16_t* pDocument;
  char16_t* pDatatype;
  char16_t* pStatus;
  uint32_t Status;
  uint32_t Priority;
  uint32_t Position;
  uint32_t TotalPages;
  uint32_t PagesPrinted;
  uint16_t Submitted[8];  // SYSTEMTIME
};

// DOC_INFO_1W, passed to StartDocPrinterW.
struct DocInfo1 {
  const char16_t* pDocName;
  const char16_t* pOutputFile;  // always absent
  const char16_t* pDatatype;    // "RAW"
};

// DOCINFOW, passed to StartDocW.
struct docInfoGDI {
  int32_t cbSize;  // 40
  const char16_t* lpszDocName;
  const char16_t* lpszOutput;    // absent
  const char16_t* lpszDatatype;  // absent
  uint32_t fwType;               // 0
};

// BITMAPINFOHEADER, passed alone as the BITMAPINFO of a 32-bit page image.
struct bitmapInfoHeader {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};

// PrintPropertyValue: a job named property's value.
struct PrintPropertyValue {
  int32_t ePropertyType;  // EPrintPropertyType
  union {
    uint8_t propertyByte;
    char16_t* propertyString;
    int32_t propertyInt32;
    int64_t propertyInt64;
    struct {
      uint32_t cbBuf;
      void* pBuf;
    } propertyBlob;
  } value;
};

// PrintNamedProperty, passed to SetJobNamedProperty.
struct PrintNamedProperty {
  char16_t* propertyName;
  PrintPropertyValue propertyValue;
};

static_assert(sizeof(void*) != 8 || sizeof(PrinterInfo2) == 136);
static_assert(sizeof(void*) != 8 || sizeof(PrintPropertyValue) == 24);
static_assert(sizeof(void*) != 8 || sizeof(PrintNamedProperty) == 32);
static_assert(sizeof(void*) != 8 || offsetof(PrinterInfo2, Attributes) == 104);
static_assert(sizeof(void*) != 8 || offsetof(JobInfo1, Status) == 56);
static_assert(sizeof(void*) != 8 || sizeof(JobInfo1) == 96);
static_assert(sizeof(void*) != 8 || sizeof(docInfoGDI) == 40);
static_assert(sizeof(bitmapInfoHeader) == 40);

// The Win32 procedures. Results are those of Windows; after a failure,
// LastError gives the calling thread's error code of that call.
class Win32Api {
 public:
  virtual ~Win32Api() = default;

  // Makes sure winspool.drv can be loaded; the loader's error otherwise.
  virtual base::Error LoadSpooler() = 0;
  // The error code of the calling thread's last failed procedure (GetLastError
  // taken right after the call).
  virtual uint32_t LastError() = 0;
  // The system's text for an error code.
  virtual std::string ErrorText(uint32_t code) = 0;

  // winspool.drv, in binding order.
  virtual int32_t DocumentPropertiesW(PrinterHandle printer, const char16_t* device, uint8_t* out,
                                      const uint8_t* in, uint32_t mode) = 0;
  virtual bool EnumPrintersW(uint32_t flags, const char16_t* name, uint32_t level, uint8_t* buf,
                             uint32_t cbBuf, uint32_t* needed, uint32_t* returned) = 0;
  virtual bool OpenPrinterW(const char16_t* name, PrinterHandle* printer) = 0;  // no defaults
  virtual bool ClosePrinter(PrinterHandle printer) = 0;
  virtual uint32_t StartDocPrinterW(PrinterHandle printer, uint32_t level,
                                    const DocInfo1* info) = 0;
  virtual bool EndDocPrinter(PrinterHandle printer) = 0;
  virtual bool StartPagePrinter(PrinterHandle printer) = 0;
  virtual bool EndPagePrinter(PrinterHandle printer) = 0;
  virtual bool WritePrinter(PrinterHandle printer, const void* buf, uint32_t cbBuf,
                            uint32_t* written) = 0;
  virtual bool EnumJobsW(PrinterHandle printer, uint32_t firstJob, uint32_t noJobs, uint32_t level,
                         uint8_t* buf, uint32_t cbBuf, uint32_t* needed, uint32_t* returned) = 0;
  virtual bool GetJobW(PrinterHandle printer, uint32_t jobID, uint32_t level, uint8_t* buf,
                       uint32_t cbBuf, uint32_t* needed) = 0;
  virtual bool GetPrinterW(PrinterHandle printer, uint32_t level, uint8_t* buf, uint32_t cbBuf,
                           uint32_t* needed) = 0;
  virtual bool SetJobW(PrinterHandle printer, uint32_t jobID, uint32_t level, uint8_t* job,
                       uint32_t command) = 0;
  virtual int32_t DeviceCapabilitiesW(const char16_t* device, const char16_t* port,
                                      uint16_t capability, void* output,
                                      const uint8_t* devmode) = 0;
  // Job named properties (Windows 10 and later). They return the Windows
  // error code (0 on success); where winspool.drv lacks them, the binding's
  // ERROR_PROC_NOT_FOUND. A job without the property answers ERROR_NOT_FOUND.
  virtual uint32_t SetJobNamedProperty(PrinterHandle printer, uint32_t jobID,
                                       const PrintNamedProperty* property) = 0;
  virtual uint32_t GetJobNamedPropertyValue(PrinterHandle printer, uint32_t jobID,
                                            const char16_t* name, PrintPropertyValue* value) = 0;
  virtual void FreePrintPropertyValue(PrintPropertyValue* value) = 0;

  // gdi32.dll, in binding order.
  virtual DcHandle CreateDCW(const char16_t* driver, const char16_t* device, const char16_t* output,
                             const uint8_t* devmode) = 0;
  virtual bool DeleteDC(DcHandle dc) = 0;
  virtual int32_t StartDocW(DcHandle dc, const docInfoGDI* info) = 0;
  virtual int32_t EndDoc(DcHandle dc) = 0;
  virtual int32_t AbortDoc(DcHandle dc) = 0;
  virtual int32_t StartPage(DcHandle dc) = 0;
  virtual int32_t EndPage(DcHandle dc) = 0;
  virtual int32_t StretchDIBits(DcHandle dc, int32_t xDest, int32_t yDest, int32_t destWidth,
                                int32_t destHeight, int32_t xSrc, int32_t ySrc, int32_t srcWidth,
                                int32_t srcHeight, const void* bits, const bitmapInfoHeader* info,
                                uint32_t usage, uint32_t rop) = 0;
  virtual int32_t GetDeviceCaps(DcHandle dc, int32_t index) = 0;
  virtual int32_t ExtEscape(DcHandle dc, int32_t escape, int32_t cbInput, const void* in,
                            int32_t cbOutput, void* out) = 0;
};

// The Windows binding (Windows builds only): winspool.drv and gdi32.dll from
// the system directory, each procedure bound by name on its first call.
std::shared_ptr<Win32Api> windowsWinApi();

// The error of a failed call: the system's text for `code`, carrying the code
// (base::WinErrorDetail); messages append it after their own "<what>: ".
base::Error winError(Win32Api& api, uint32_t code);
// winError of the calling thread's last error.
base::Error lastWinError(Win32Api& api);

}  // namespace qb::spooler::win
