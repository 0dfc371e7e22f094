// winspool.drv procedures of the Win32Api table, and the checks that the
// portable records of win32_api.h have the Windows layout.
#include <windows.h>
#include <winspool.h>

#include <cstddef>

#include "base/win_strings.h"
#include "spooler/win/win32_binding_windows.h"
#include "spooler/win/win_spooler.h"

namespace qb::spooler::win {

// ---- Layout checks: the portable records are passed to Windows as they are.
static_assert(sizeof(PrinterInfo2) == sizeof(PRINTER_INFO_2W));
// Equal sizes alone would not notice two pointer members that had changed places, so the offsets
// of individual members are pinned as well.
static_assert(offsetof(PrinterInfo2, pPrinterName) == offsetof(PRINTER_INFO_2W, pPrinterName));
static_assert(offsetof(PrinterInfo2, pPortName) == offsetof(PRINTER_INFO_2W, pPortName));
static_assert(offsetof(PrinterInfo2, Attributes) == offsetof(PRINTER_INFO_2W, Attributes));
static_assert(offsetof(PrinterInfo2, Status) == offsetof(PRINTER_INFO_2W, Status));
// EnumJobsW fills a buffer with these records back to back, so the size is also the step from one
// job to the next.
static_assert(sizeof(JobInfo1) == sizeof(JOB_INFO_1W));
static_assert(offsetof(JobInfo1, JobId) == offsetof(JOB_INFO_1W, JobId));
static_assert(offsetof(JobInfo1, Status) == offsetof(JOB_INFO_1W, Status));
// This record travels the other way, from the portable code into StartDocPrinterW, which casts its
// address straight to LPBYTE.
static_assert(sizeof(DocInfo1) == sizeof(DOC_INFO_1W));
static_assert(offsetof(DocInfo1, pDocName) == offsetof(DOC_INFO_1W, pDocName));
static_assert(offsetof(DocInfo1, pOutputFile) == offsetof(DOC_INFO_1W, pOutputFile));
static_assert(offsetof(DocInfo1, pDatatype) == offsetof(DOC_INFO_1W, pDatatype));

// A device mode crosses this table as plain bytes (uint8_t*), so these constants are byte offsets
// into it. A wrong one would still compile and would read or overwrite a neighbouring field.
static_assert(devmode::kSize == offsetof(DEVMODEW, dmSize));
static_assert(devmode::kDriverExtra == offsetof(DEVMODEW, dmDriverExtra));
static_assert(devmode::kFields == offsetof(DEVMODEW, dmFields));
static_assert(devmode::kPaperSize == offsetof(DEVMODEW, dmPaperSize));
static_assert(devmode::kCopies == offsetof(DEVMODEW, dmCopies));
static_assert(devmode::kPrintQuality == offsetof(DEVMODEW, dmPrintQuality));
static_assert(devmode::kColor == offsetof(DEVMODEW, dmColor));
static_assert(devmode::kDuplex == offsetof(DEVMODEW, dmDuplex));
static_assert(devmode::kCollate == offsetof(DEVMODEW, dmCollate));
// The 168-byte minimum holds every field up to and including dmLogPixels.
static_assert(devmode::kMinimum == offsetof(DEVMODEW, dmLogPixels) + sizeof(WORD));
static_assert(devmode::kPublicSize == sizeof(DEVMODEW));
// These are the bits of dmFields that say which members of a device mode are in use; the values
// those members take are checked next.
static_assert(devmode::kFieldPaperSize == DM_PAPERSIZE && devmode::kFieldCopies == DM_COPIES &&
              devmode::kFieldPrintQuality == DM_PRINTQUALITY && devmode::kFieldColor == DM_COLOR &&
              devmode::kFieldDuplex == DM_DUPLEX && devmode::kFieldCollate == DM_COLLATE);
static_assert(devmode::kDuplexSimplex == DMDUP_SIMPLEX &&
              devmode::kDuplexVertical == DMDUP_VERTICAL &&
              devmode::kDuplexHorizontal == DMDUP_HORIZONTAL &&
              devmode::kColorMonochrome == DMCOLOR_MONOCHROME &&
              devmode::kColorColor == DMCOLOR_COLOR && devmode::kCollateFalse == DMCOLLATE_FALSE &&
              devmode::kCollateTrue == DMCOLLATE_TRUE);

static_assert(kPrinterEnumLocal == PRINTER_ENUM_LOCAL &&
              kPrinterEnumConnections == PRINTER_ENUM_CONNECTIONS);
static_assert(kJobControlDelete == JOB_CONTROL_DELETE);
static_assert(kErrorInvalidParameter == ERROR_INVALID_PARAMETER);
static_assert(kErrorInsufficientBuffer == ERROR_INSUFFICIENT_BUFFER);
// ERROR_PROC_NOT_FOUND is also what the job property calls below start from when their procedure
// cannot be bound.
static_assert(kErrorProcNotFound == ERROR_PROC_NOT_FOUND && kErrorNotFound == ERROR_NOT_FOUND);
// WinSpooler compares this code to tell a removed printer from a failing one; with another value,
// jobs of a deleted printer would stay errors instead of becoming kRemoved.
static_assert(kErrorInvalidPrinterName == ERROR_INVALID_PRINTER_NAME);
// The capability index is handed to the driver unchanged, so each constant must equal the Windows
// one.
static_assert(kDcPapers == DC_PAPERS && kDcPaperSize == DC_PAPERSIZE && kDcDuplex == DC_DUPLEX &&
              kDcBinNames == DC_BINNAMES && kDcEnumResolutions == DC_ENUMRESOLUTIONS &&
              kDcPaperNames == DC_PAPERNAMES && kDcCopies == DC_COPIES &&
              kDcCollate == DC_COLLATE && kDcColorDevice == DC_COLORDEVICE);
static_assert(kDmOutBuffer == DM_OUT_BUFFER && kDmInBuffer == DM_IN_BUFFER);

namespace {

// The code of the thread's last wrapped call. The system's own value can be overwritten by any
// Windows call made before the caller asks, so a copy is kept, one per thread so that concurrent
// jobs do not see each other's errors.
thread_local DWORD t_lastError = 0;

// Must stay above the LazyProc objects that are constructed from it: globals in one source file
// are initialized in the order they are declared.
LazyDll winspoolDLL(L"winspool.drv");

// Bound in this order on first use (the order the procedures are documented in).
LazyProc procDocumentPropertiesW(winspoolDLL, "DocumentPropertiesW");
LazyProc procEnumPrintersW(winspoolDLL, "EnumPrintersW");
LazyProc procOpenPrinterW(winspoolDLL, "OpenPrinterW");
LazyProc procClosePrinter(winspoolDLL, "ClosePrinter");
LazyProc procStartDocPrinterW(winspoolDLL, "StartDocPrinterW");
LazyProc procEndDocPrinter(winspoolDLL, "EndDocPrinter");
LazyProc procStartPagePrinter(winspoolDLL, "StartPagePrinter");
LazyProc procEndPagePrinter(winspoolDLL, "EndPagePrinter");
LazyProc procWritePrinter(winspoolDLL, "WritePrinter");
LazyProc procEnumJobsW(winspoolDLL, "EnumJobsW");
LazyProc procGetJobW(winspoolDLL, "GetJobW");
LazyProc procGetPrinterW(winspoolDLL, "GetPrinterW");
LazyProc procSetJobW(winspoolDLL, "SetJobW");
LazyProc procDeviceCapabilitiesW(winspoolDLL, "DeviceCapabilitiesW");
LazyProc procSetJobNamedProperty(winspoolDLL, "SetJobNamedProperty");
LazyProc procGetJobNamedPropertyValue(winspoolDLL, "GetJobNamedPropertyValue");
LazyProc procFreePrintPropertyValue(winspoolDLL, "FreePrintPropertyValue");

// The job named property procedures came with Windows 10 and are missing from
// the MinGW headers; the records of win32_api.h are the Windows ones.
using SetJobNamedPropertyFn = DWORD(WINAPI*)(HANDLE, DWORD, const PrintNamedProperty*);
using GetJobNamedPropertyValueFn = DWORD(WINAPI*)(HANDLE, DWORD, PCWSTR, PrintPropertyValue*);
using FreePrintPropertyValueFn = void(WINAPI*)(PrintPropertyValue*);

// Changes only the type; the handle's value is the one OpenPrinterW returned.
HANDLE handleOf(PrinterHandle p) {
  return reinterpret_cast<HANDLE>(p);
}

}  // namespace

// Call it directly after the Windows call, with nothing in between that could change the system's
// code. The wrappers also save after a success, so the value means something only once a call has
// reported failure.
void saveWinError(DWORD code) {
  t_lastError = code;
}

// The static is built once, even when several threads make the first call together, and every
// caller shares ownership of the same table.
std::shared_ptr<Win32Api> windowsWinApi() {
  static std::shared_ptr<Win32Api> api = std::make_shared<Win32Procs>();
  return api;
}

base::Result<std::shared_ptr<WinSpooler>> NewWinSpooler(base::LoggerPtr log) {
  return newWinSpoolerOver(windowsWinApi(), std::move(log));
}

// The error code starts as ERROR_MOD_NOT_FOUND so that a failed load has a reason even if load
// sets none. An empty Error means success; newWinSpoolerOver calls this before it builds anything
// on the table.
base::Error Win32Procs::LoadSpooler() {
  DWORD err = ERROR_MOD_NOT_FOUND;
  if (!winspoolDLL.load(&err)) return base::WinErrorCause(err);
  return base::Error();
}

// Ask on the thread that made the failing call and before its next wrapped call. The job property
// procedures do not store here; they return their code.
uint32_t Win32Procs::LastError() {
  return t_lastError;
}

std::string Win32Procs::ErrorText(uint32_t code) {
  return base::WinErrorText(code);
}

// A negative result is a failure, and -1 also stands for a procedure that could not be bound. With
// mode 0 Windows returns the size in bytes that the device mode buffer needs.
int32_t Win32Procs::DocumentPropertiesW(PrinterHandle printer, const char16_t* device, uint8_t* out,
                                        const uint8_t* in, uint32_t mode) {
  // The leading :: picks the Windows function rather than this member of the same name; decltype
  // takes only its type from the header, so nothing is linked against winspool.
  auto fn = bindProc<decltype(&::DocumentPropertiesW)>(procDocumentPropertiesW);
  if (!fn) return -1;
  // The null window means no dialog owner. The const_casts are there because the Windows prototype
  // takes non-const pointers.
  LONG r = fn(nullptr, handleOf(printer), const_cast<LPWSTR>(wstr(device)),
              reinterpret_cast<PDEVMODEW>(out),
              reinterpret_cast<PDEVMODEW>(const_cast<uint8_t*>(in)), mode);
  saveWinError(GetLastError());
  return r;
}

// Usually called twice: a buffer that is too small gives false with ERROR_INSUFFICIENT_BUFFER and
// the required bytes in `needed`. If 600 bytes are required and cbBuf is 0, `needed` becomes 600
// and the second call passes that much. Either count pointer may be null here.
bool Win32Procs::EnumPrintersW(uint32_t flags, const char16_t* name, uint32_t level, uint8_t* buf,
                               uint32_t cbBuf, uint32_t* needed, uint32_t* returned) {
  auto fn = bindProc<decltype(&::EnumPrintersW)>(procEnumPrintersW);
  if (!fn) return false;
  // DWORD is unsigned long and uint32_t normally unsigned int, so their pointers do not mix; the
  // locals bridge that and stay 0 if Windows writes nothing.
  DWORD n = 0, r = 0;
  BOOL ok = fn(flags, const_cast<LPWSTR>(wstr(name)), level, buf, cbBuf, &n, &r);
  saveWinError(GetLastError());
  if (needed) *needed = n;
  if (returned) *returned = r;
  return ok != FALSE;
}

bool Win32Procs::OpenPrinterW(const char16_t* name, PrinterHandle* printer) {
  auto fn = bindProc<decltype(&::OpenPrinterW)>(procOpenPrinterW);
  if (!fn) return false;
  HANDLE h = nullptr;
  // The null third argument asks for no printer defaults: no datatype, device mode or special
  // access. On failure the caller's handle is set to null, which ScopedPrinter does not close.
  BOOL ok = fn(const_cast<LPWSTR>(wstr(name)), &h, nullptr);
  saveWinError(GetLastError());
  *printer = ok ? reinterpret_cast<PrinterHandle>(h) : nullptr;
  return ok != FALSE;
}

// This saves an error code too, so when a ScopedPrinter goes out of scope the code of an earlier
// failure is replaced. Read LastError before that happens.
bool Win32Procs::ClosePrinter(PrinterHandle printer) {
  auto fn = bindProc<decltype(&::ClosePrinter)>(procClosePrinter);
  if (!fn) return false;
  BOOL ok = fn(handleOf(printer));
  saveWinError(GetLastError());
  return ok != FALSE;
}

// Returns the spooler's job ID, or 0 on failure. The level must match the record: DocInfo1 is
// level 1.
uint32_t Win32Procs::StartDocPrinterW(PrinterHandle printer, uint32_t level, const DocInfo1* info) {
  auto fn = bindProc<decltype(&::StartDocPrinterW)>(procStartDocPrinterW);
  if (!fn) return 0;
  DWORD r = fn(handleOf(printer), level, reinterpret_cast<LPBYTE>(const_cast<DocInfo1*>(info)));
  saveWinError(GetLastError());
  return r;
}

// Its shape, one handle in and a result out, is what ScopedCall expects, so a scope can end the
// document on every way out.
bool Win32Procs::EndDocPrinter(PrinterHandle printer) {
  auto fn = bindProc<decltype(&::EndDocPrinter)>(procEndDocPrinter);
  if (!fn) return false;
  BOOL ok = fn(handleOf(printer));
  saveWinError(GetLastError());
  return ok != FALSE;
}

bool Win32Procs::StartPagePrinter(PrinterHandle printer) {
  auto fn = bindProc<decltype(&::StartPagePrinter)>(procStartPagePrinter);
  if (!fn) return false;
  BOOL ok = fn(handleOf(printer));
  saveWinError(GetLastError());
  return ok != FALSE;
}

bool Win32Procs::EndPagePrinter(PrinterHandle printer) {
  auto fn = bindProc<decltype(&::EndPagePrinter)>(procEndPagePrinter);
  if (!fn) return false;
  BOOL ok = fn(handleOf(printer));
  saveWinError(GetLastError());
  return ok != FALSE;
}

// `written` is set on failure as well and may be less than cbBuf: if 4096 bytes are offered and
// 1000 taken, the remaining 3096 still have to be sent.
bool Win32Procs::WritePrinter(PrinterHandle printer, const void* buf, uint32_t cbBuf,
                              uint32_t* written) {
  auto fn = bindProc<decltype(&::WritePrinter)>(procWritePrinter);
  if (!fn) return false;
  DWORD n = 0;
  BOOL ok = fn(handleOf(printer), const_cast<void*>(buf), cbBuf, &n);
  saveWinError(GetLastError());
  *written = n;
  return ok != FALSE;
}

// firstJob is a position in the queue counted from 0, not a job ID, and noJobs limits how many are
// listed. Both count pointers must be non-null.
bool Win32Procs::EnumJobsW(PrinterHandle printer, uint32_t firstJob, uint32_t noJobs,
                           uint32_t level, uint8_t* buf, uint32_t cbBuf, uint32_t* needed,
                           uint32_t* returned) {
  auto fn = bindProc<decltype(&::EnumJobsW)>(procEnumJobsW);
  if (!fn) return false;
  DWORD n = 0, r = 0;
  BOOL ok = fn(handleOf(printer), firstJob, noJobs, level, buf, cbBuf, &n, &r);
  saveWinError(GetLastError());
  *needed = n;
  *returned = r;
  return ok != FALSE;
}

bool Win32Procs::GetJobW(PrinterHandle printer, uint32_t jobID, uint32_t level, uint8_t* buf,
                         uint32_t cbBuf, uint32_t* needed) {
  auto fn = bindProc<decltype(&::GetJobW)>(procGetJobW);
  if (!fn) return false;
  DWORD n = 0;
  // Wine fails a job it does not know without setting an error: cleared
  // first, a code left by an earlier call cannot pass for this call's.
  SetLastError(ERROR_SUCCESS);
  // A false result with ERROR_SUCCESS saved therefore means that the call failed without giving a
  // reason.
  BOOL ok = fn(handleOf(printer), jobID, level, buf, cbBuf, &n);
  saveWinError(GetLastError());
  *needed = n;
  return ok != FALSE;
}

bool Win32Procs::GetPrinterW(PrinterHandle printer, uint32_t level, uint8_t* buf, uint32_t cbBuf,
                             uint32_t* needed) {
  auto fn = bindProc<decltype(&::GetPrinterW)>(procGetPrinterW);
  if (!fn) return false;
  DWORD n = 0;
  BOOL ok = fn(handleOf(printer), level, buf, cbBuf, &n);
  saveWinError(GetLastError());
  *needed = n;
  return ok != FALSE;
}

// With level 0 and a null job only the command is carried out, such as kJobControlDelete, and the
// job's settings stay as they are.
bool Win32Procs::SetJobW(PrinterHandle printer, uint32_t jobID, uint32_t level, uint8_t* job,
                         uint32_t command) {
  auto fn = bindProc<decltype(&::SetJobW)>(procSetJobW);
  if (!fn) return false;
  BOOL ok = fn(handleOf(printer), jobID, level, job, command);
  saveWinError(GetLastError());
  return ok != FALSE;
}

int32_t Win32Procs::DeviceCapabilitiesW(const char16_t* device, const char16_t* port,
                                        uint16_t capability, void* output, const uint8_t* devmode) {
  auto fn = bindProc<decltype(&::DeviceCapabilitiesW)>(procDeviceCapabilitiesW);
  if (!fn) return -1;
  // What `output` points to depends on the capability (numbers for some, fixed-width names for
  // others), hence the void pointer; null asks only for the driver's answer, such as a count.
  int r = fn(wstr(device), wstr(port), capability, static_cast<LPWSTR>(output),
             reinterpret_cast<const DEVMODEW*>(devmode));
  saveWinError(GetLastError());
  return r;
}

// Returns the Windows code itself, 0 for success, and leaves LastError alone. Where the procedure
// does not exist the caller gets an error code, and WinSpooler leaves the job untagged.
uint32_t Win32Procs::SetJobNamedProperty(PrinterHandle printer, uint32_t jobID,
                                         const PrintNamedProperty* property) {
  // Must not start at 0: if get failed without setting a code, the caller would take the missing
  // procedure for a success.
  DWORD err = ERROR_PROC_NOT_FOUND;
  auto fn = procSetJobNamedProperty.get<SetJobNamedPropertyFn>(&err);
  if (!fn) return err;
  return fn(handleOf(printer), jobID, property);
}

// On success Windows may have allocated memory inside `value`; hand it to FreePrintPropertyValue
// once it has been read.
uint32_t Win32Procs::GetJobNamedPropertyValue(PrinterHandle printer, uint32_t jobID,
                                              const char16_t* name, PrintPropertyValue* value) {
  DWORD err = ERROR_PROC_NOT_FOUND;
  auto fn = procGetJobNamedPropertyValue.get<GetJobNamedPropertyValueFn>(&err);
  if (!fn) return err;
  return fn(handleOf(printer), jobID, wstr(name), value);
}

void Win32Procs::FreePrintPropertyValue(PrintPropertyValue* value) {
  DWORD err = 0;
  // Without the procedure this does nothing, and the code is dropped because there is no result to
  // carry it.
  if (auto fn = procFreePrintPropertyValue.get<FreePrintPropertyValueFn>(&err)) fn(value);
}

}  // namespace qb::spooler::win
