// The Windows binding of the Win32Api table (Windows builds only): the system
// libraries loaded from the system directory, each procedure bound by name on
// its first call. win32_binding_winspool_windows.cc holds the winspool.drv procedures,
// win32_binding_gdi_windows.cc the gdi32.dll ones.
#pragma once

#include <windows.h>

#include <atomic>

#include "base/mutex.h"
#include "spooler/win/win32_api.h"

namespace qb::spooler::win {

// A system library, loaded on first use from the system directory only
// (LOAD_LIBRARY_SEARCH_SYSTEM32), so that no copy in the program's folder or
// the current directory can stand in for it. A failed load is tried again on
// the next use.
class LazyDll {
 public:
  explicit LazyDll(const wchar_t* name) : name_(name) {}
  // The module, or nullptr with the loader's error code in *err.
  HMODULE load(DWORD* err) {
    base::MutexLock lock(mu_);
    if (!h_) {
      h_ = LoadLibraryExW(name_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (!h_) *err = GetLastError();
    }
    return h_;
  }

 private:
  const wchar_t* name_;
  base::Mutex mu_;  // guards h_ and makes the load once; a leaf
  HMODULE h_ GUARDED_BY(mu_) = nullptr;
};

// One procedure of a LazyDll, bound by name on its first call.
class LazyProc {
 public:
  LazyProc(LazyDll& dll, const char* name) : dll_(dll), name_(name) {}
  // The procedure as type F, or nullptr with the Windows error code in *err.
  template <class F>
  F get(DWORD* err) {
    FARPROC p = addr_.load(std::memory_order_acquire);
    if (!p) {
      HMODULE m = dll_.load(err);
      if (!m) return nullptr;
      p = GetProcAddress(m, name_);
      if (!p) {
        *err = GetLastError();
        return nullptr;
      }
      addr_.store(p, std::memory_order_release);
    }
    return reinterpret_cast<F>(reinterpret_cast<void*>(p));
  }

 private:
  LazyDll& dll_;
  const char* name_;
  std::atomic<FARPROC> addr_{nullptr};
};

class Win32Procs : public Win32Api {
 public:
  base::Error LoadSpooler() override;
  uint32_t LastError() override;
  std::string ErrorText(uint32_t code) override;

  int32_t DocumentPropertiesW(PrinterHandle printer, const char16_t* device, uint8_t* out,
                              const uint8_t* in, uint32_t mode) override;
  bool EnumPrintersW(uint32_t flags, const char16_t* name, uint32_t level, uint8_t* buf,
                     uint32_t cbBuf, uint32_t* needed, uint32_t* returned) override;
  bool OpenPrinterW(const char16_t* name, PrinterHandle* printer) override;
  bool ClosePrinter(PrinterHandle printer) override;
  uint32_t StartDocPrinterW(PrinterHandle printer, uint32_t level, const DocInfo1* info) override;
  bool EndDocPrinter(PrinterHandle printer) override;
  bool StartPagePrinter(PrinterHandle printer) override;
  bool EndPagePrinter(PrinterHandle printer) override;
  bool WritePrinter(PrinterHandle printer, const void* buf, uint32_t cbBuf,
                    uint32_t* written) override;
  bool EnumJobsW(PrinterHandle printer, uint32_t firstJob, uint32_t noJobs, uint32_t level,
                 uint8_t* buf, uint32_t cbBuf, uint32_t* needed, uint32_t* returned) override;
  bool GetJobW(PrinterHandle printer, uint32_t jobID, uint32_t level, uint8_t* buf, uint32_t cbBuf,
               uint32_t* needed) override;
  bool GetPrinterW(PrinterHandle printer, uint32_t level, uint8_t* buf, uint32_t cbBuf,
                   uint32_t* needed) override;
  bool SetJobW(PrinterHandle printer, uint32_t jobID, uint32_t level, uint8_t* job,
               uint32_t command) override;
  int32_t DeviceCapabilitiesW(const char16_t* device, const char16_t* port, uint16_t capability,
                              void* output, const uint8_t* devmode) override;
  uint32_t SetJobNamedProperty(PrinterHandle printer, uint32_t jobID,
                               const PrintNamedProperty* property) override;
  uint32_t GetJobNamedPropertyValue(PrinterHandle printer, uint32_t jobID, const char16_t* name,
                                    PrintPropertyValue* value) override;
  void FreePrintPropertyValue(PrintPropertyValue* value) override;

  DcHandle CreateDCW(const char16_t* driver, const char16_t* device, const char16_t* output,
                     const uint8_t* devmode) override;
  bool DeleteDC(DcHandle dc) override;
  int32_t StartDocW(DcHandle dc, const docInfoGDI* info) override;
  int32_t EndDoc(DcHandle dc) override;
  int32_t AbortDoc(DcHandle dc) override;
  int32_t StartPage(DcHandle dc) override;
  int32_t EndPage(DcHandle dc) override;
  int32_t StretchDIBits(DcHandle dc, int32_t xDest, int32_t yDest, int32_t destWidth,
                        int32_t destHeight, int32_t xSrc, int32_t ySrc, int32_t srcWidth,
                        int32_t srcHeight, const void* bits, const bitmapInfoHeader* info,
                        uint32_t usage, uint32_t rop) override;
  int32_t GetDeviceCaps(DcHandle dc, int32_t index) override;
  int32_t ExtEscape(DcHandle dc, int32_t escape, int32_t cbInput, const void* in, int32_t cbOutput,
                    void* out) override;
};

// Keeps the calling thread's error code of the procedure just called (or of
// the failed load or binding), for Win32Api::LastError.
void saveWinError(DWORD code);

// Binds `proc` as type F (the declaration's type, taken with decltype so that
// nothing links against the import library); on failure keeps the error and
// returns nullptr.
template <class F>
F bindProc(LazyProc& proc) {
  DWORD err = ERROR_PROC_NOT_FOUND;
  F fn = proc.get<F>(&err);
  if (!fn) saveWinError(err);
  return fn;
}

// UTF-16 as Windows spells it (wchar_t is 16 bits there).
inline const wchar_t* wstr(const char16_t* s) {
  return reinterpret_cast<const wchar_t*>(s);
}
inline wchar_t* wstr(char16_t* s) {
  return reinterpret_cast<wchar_t*>(s);
}
static_assert(sizeof(wchar_t) == sizeof(char16_t));

}  // namespace qb::spooler::win
