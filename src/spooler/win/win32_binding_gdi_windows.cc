// gdi32.dll procedures of the Win32Api table (loaded on first use).
#include <windows.h>

#include <cstddef>

#include "spooler/win/win32_binding_windows.h"

namespace qb::spooler::win {

// Forwards the table's drawing and document calls to gdi32.dll, after compile-time checks that the
// portable records and constants match those of the Windows headers. Those checks are what let the
// methods pass the records on by pointer cast instead of copying them field by field. A method
// first asks bindProc for its procedure; if that fails, bindProc has already stored the error and
// the method returns zero, false or null without calling GDI. Otherwise it makes the call and,
// except in GetDeviceCaps, stores the thread's error code for LastError.
static_assert(sizeof(docInfoGDI) == sizeof(DOCINFOW));
static_assert(offsetof(docInfoGDI, lpszDocName) == offsetof(DOCINFOW, lpszDocName));
static_assert(offsetof(docInfoGDI, lpszOutput) == offsetof(DOCINFOW, lpszOutput));
static_assert(offsetof(docInfoGDI, lpszDatatype) == offsetof(DOCINFOW, lpszDatatype));
static_assert(offsetof(docInfoGDI, fwType) == offsetof(DOCINFOW, fwType));
static_assert(sizeof(bitmapInfoHeader) == sizeof(BITMAPINFOHEADER));
static_assert(offsetof(bitmapInfoHeader, biHeight) == offsetof(BITMAPINFOHEADER, biHeight));
static_assert(offsetof(bitmapInfoHeader, biBitCount) == offsetof(BITMAPINFOHEADER, biBitCount));
static_assert(offsetof(bitmapInfoHeader, biClrImportant) ==
              offsetof(BITMAPINFOHEADER, biClrImportant));
static_assert(kLogPixelsX == LOGPIXELSX && kHorzRes == HORZRES && kVertRes == VERTRES);
static_assert(kBiPNG == BI_PNG && kQueryEscSupport == QUERYESCSUPPORT &&
              kCheckPngFormat == CHECKPNGFORMAT);
// GDI_ERROR is the unsigned value 0xFFFFFFFF, so it is cast to int32_t, giving -1, before the
// comparison.
static_assert(kBiRGB == BI_RGB && kDibRGBColors == DIB_RGB_COLORS && kSrcCopy == SRCCOPY &&
              kGdiError == static_cast<int32_t>(GDI_ERROR));

namespace {

// Shared by the procedures below, so the first one used loads the module for the rest.
// Construction only stores the name.
LazyDll gdiDLL(L"gdi32.dll");

// Bound in this order on first use (the order the procedures are documented in).
LazyProc procCreateDCW(gdiDLL, "CreateDCW");
LazyProc procDeleteDC(gdiDLL, "DeleteDC");
LazyProc procStartDocW(gdiDLL, "StartDocW");
LazyProc procEndDoc(gdiDLL, "EndDoc");
LazyProc procAbortDoc(gdiDLL, "AbortDoc");
LazyProc procStartPage(gdiDLL, "StartPage");
LazyProc procEndPage(gdiDLL, "EndPage");
LazyProc procStretchDIBits(gdiDLL, "StretchDIBits");
LazyProc procGetDeviceCaps(gdiDLL, "GetDeviceCaps");
LazyProc procExtEscape(gdiDLL, "ExtEscape");

HDC dcOf(DcHandle dc) {
  return reinterpret_cast<HDC>(dc);
}

}  // namespace

DcHandle Win32Procs::CreateDCW(const char16_t* driver, const char16_t* device,
                               const char16_t* output, const uint8_t* devmode) {
  // The leading :: is needed because the member of the same name hides the Windows function.
  auto fn = bindProc<decltype(&::CreateDCW)>(procCreateDCW);
  if (!fn) return nullptr;
  HDC dc = fn(wstr(driver), wstr(device), wstr(output), reinterpret_cast<const DEVMODEW*>(devmode));
  // Must directly follow the call, before anything else can change the thread's code. It runs
  // after success too, so the stored value means something only when the result signals failure.
  saveWinError(GetLastError());
  return reinterpret_cast<DcHandle>(dc);
}

bool Win32Procs::DeleteDC(DcHandle dc) {
  auto fn = bindProc<decltype(&::DeleteDC)>(procDeleteDC);
  if (!fn) return false;
  BOOL ok = fn(dcOf(dc));
  saveWinError(GetLastError());
  return ok != FALSE;
}

int32_t Win32Procs::StartDocW(DcHandle dc, const docInfoGDI* info) {
  auto fn = bindProc<decltype(&::StartDocW)>(procStartDocW);
  // GDI reports failure here as zero or less, so 0 also reads as failure when nothing could be
  // bound.
  if (!fn) return 0;
  int r = fn(dcOf(dc), reinterpret_cast<const DOCINFOW*>(info));
  saveWinError(GetLastError());
  return r;
}

int32_t Win32Procs::EndDoc(DcHandle dc) {
  auto fn = bindProc<decltype(&::EndDoc)>(procEndDoc);
  if (!fn) return 0;
  int r = fn(dcOf(dc));
  saveWinError(GetLastError());
  return r;
}

int32_t Win32Procs::AbortDoc(DcHandle dc) {
  auto fn = bindProc<decltype(&::AbortDoc)>(procAbortDoc);
  if (!fn) return 0;
  int r = fn(dcOf(dc));
  saveWinError(GetLastError());
  return r;
}

int32_t Win32Procs::StartPage(DcHandle dc) {
  auto fn = bindProc<decltype(&::StartPage)>(procStartPage);
  if (!fn) return 0;
  int r = fn(dcOf(dc));
  saveWinError(GetLastError());
  return r;
}

int32_t Win32Procs::EndPage(DcHandle dc) {
  auto fn = bindProc<decltype(&::EndPage)>(procEndPage);
  if (!fn) return 0;
  int r = fn(dcOf(dc));
  saveWinError(GetLastError());
  return r;
}

int32_t Win32Procs::StretchDIBits(DcHandle dc, int32_t xDest, int32_t yDest, int32_t destWidth,
                                  int32_t destHeight, int32_t xSrc, int32_t ySrc, int32_t srcWidth,
                                  int32_t srcHeight, const void* bits, const bitmapInfoHeader* info,
                                  uint32_t usage, uint32_t rop) {
  auto fn = bindProc<decltype(&::StretchDIBits)>(procStretchDIBits);
  if (!fn) return 0;
  // Only the 40-byte header stands behind info, so the image must need no colour table: for an
  // 8-bit image with biClrUsed 0, GDI would read 256 entries, 1024 bytes, past its end.
  int r = fn(dcOf(dc), xDest, yDest, destWidth, destHeight, xSrc, ySrc, srcWidth, srcHeight, bits,
             reinterpret_cast<const BITMAPINFO*>(info), usage, rop);
  saveWinError(GetLastError());
  return r;
}

int32_t Win32Procs::GetDeviceCaps(DcHandle dc, int32_t index) {
  auto fn = bindProc<decltype(&::GetDeviceCaps)>(procGetDeviceCaps);
  if (!fn) return 0;
  // The error code is not stored here, so after this call LastError still gives that of an earlier
  // one.
  return fn(dcOf(dc), index);
}

int32_t Win32Procs::ExtEscape(DcHandle dc, int32_t escape, int32_t cbInput, const void* in,
                              int32_t cbOutput, void* out) {
  auto fn = bindProc<decltype(&::ExtEscape)>(procExtEscape);
  // 0 is also GDI's answer for an escape the driver lacks, so a kQueryEscSupport query then reads
  // as unsupported.
  if (!fn) return 0;
  int r = fn(dcOf(dc), escape, cbInput, static_cast<LPCSTR>(in), cbOutput, static_cast<LPSTR>(out));
  saveWinError(GetLastError());
  return r;
}

}  // namespace qb::spooler::win
