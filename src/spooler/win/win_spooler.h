// WinSpooler: the Spooler of the Windows print spooler.
//
// It turns spool handles into (spooler job ID, printer) pairs, sends raw
// documents to winspool.SubmitRaw and PDF documents to the PDF path
// (pdf_print.h), maps printer and job status bits to the agent's
// vocabulary and builds the capability map of each printer. The Windows calls
// sit behind `winspool` (winspool.h), so everything here also runs over the
// in-memory fake of the tests.
//
// Job tasks, the status sweep and the printer sync call in at the same time;
// the printer names of the last listing are the only state they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "pdfrender/renderer.h"
#include "spooler/capabilities.h"
#include "spooler/handle.h"
#include "spooler/job_options.h"
#include "spooler/spooler.h"
#include "spooler/win/winspool.h"

namespace qb::spooler::win {

class Win32Api;

// Status masks.
// JOB_STATUS_DELETING | JOB_STATUS_PRINTED | JOB_STATUS_DELETED | JOB_STATUS_COMPLETE
inline constexpr uint32_t kJobStatusDoneMask = 0x1184;
inline constexpr uint32_t kJobStatusPrinting = 0x10;  // JOB_STATUS_PRINTING
// PRINTER_STATUS_ERROR | PRINTER_STATUS_OFFLINE | PRINTER_STATUS_NOT_AVAILABLE
inline constexpr uint32_t kPrinterStatusOfflineMask = 0x1082;
inline constexpr uint32_t kPrinterAttributeWorkOffline = 0x400;  // PRINTER_ATTRIBUTE_WORK_OFFLINE

class WinSpooler : public Spooler {
 public:
  // Starts the PDF renderer; called once, by the first PDF job.
  using RendererStart = std::function<base::Result<std::unique_ptr<pdfrender::Renderer>>()>;

  // `startRenderer` defaults to pdfrender::Renderer::New; tests pass their own.
  WinSpooler(std::shared_ptr<winspool> ws, base::LoggerPtr log,
             RendererStart startRenderer = nullptr);
  ~WinSpooler() override;

  base::Error Cancel(const base::ContextPtr& ctx, const std::string& handle) override;
  // Printers whose capabilities cannot be read are listed without them.
  base::Result<std::vector<DiscoveredPrinter>> ListPrinters(const base::ContextPtr& ctx) override;
  // kPending, kPrinting, kDone (printed, deleted, or no longer in the queue),
  // kRemoved when the printer itself is gone: the spooler no longer knows its
  // name and the printer list agrees. Any other failure is an error.
  base::Result<SpoolStatus> Status(const base::ContextPtr& ctx, const std::string& handle) override;
  // One job listing per printer, each handle answered as Status answers it; a
  // printer whose queue cannot be listed has its jobs asked one by one, unless
  // it is gone: then all its handles are kRemoved.
  std::vector<base::Result<SpoolStatus>> Statuses(const base::ContextPtr& ctx,
                                                  const std::vector<std::string>& handles) override;
  // "raw" and "pdf" (exact case); any other format is refused.
  // Prints only on this computer's own printers: a name missing from the last
  // printer list, and from a new listing, fails before any Windows call sees
  // it. The name comes from the service, and OpenPrinter on "\\host\x"
  // makes Windows connect to that host with the user's credentials.
  // Tags each job with the request's tag where Windows keeps job properties
  // (Windows 10 and later); a job left untagged still prints.
  base::Result<std::string> Submit(const base::ContextPtr& ctx, const SubmitRequest& req) override;
  // Only jobs still in the queue: Windows keeps no finished ones. Nothing for
  // a printer that is not one of this computer's (checked as Submit checks).
  base::Result<std::optional<std::string>> FindByTag(const base::ContextPtr& ctx,
                                                     const std::string& printer,
                                                     const std::string& tag) override;

  // `log`, or the process's default logger when absent.
  base::LoggerPtr logger() const;
  winspool& ws() const { return *ws_; }

 private:
  // Whether `printer` is one of this computer's printers, by its name exactly
  // as listed. A name missing from the last list is looked for in a new one;
  // an error only when that listing fails.
  base::Result<bool> isOwnPrinter(const base::ContextPtr& ctx, const std::string& printer);
  void rememberPrinters(const std::vector<winPrinter>& printers);
  void tagSpooled(const base::ContextPtr& ctx, const SubmitRequest& req, const std::string& handle);
  base::Result<std::string> submitRaw(const base::ContextPtr& ctx, const SubmitRequest& req);
  // The PDF path, in pdf_print.cc.
  base::Result<std::string> submitPDF(const base::ContextPtr& ctx, const SubmitRequest& req);

  std::shared_ptr<winspool> ws_;
  base::LoggerPtr log_;

  // The names of the last printer list read, by ListPrinters or isOwnPrinter.
  base::Mutex printersMu_;  // guards printers_; a leaf, never held across the spooler
  std::set<std::string> printers_ GUARDED_BY(printersMu_);

  // The PDF renderer is started by the first PDF job and shared by all later
  // ones. A failed start is kept, not retried: every later PDF job fails with
  // its error. After renderOnce_ both fields are only read.
  RendererStart startRenderer_;
  std::once_flag renderOnce_;
  std::unique_ptr<pdfrender::Renderer> renderer_;
  base::Error renderErr_;
};

// A WinSpooler over realWinspool over `api`. Fails with "load winspool.drv: "
// and the system's reason when the table cannot load the spooler library.
base::Result<std::shared_ptr<WinSpooler>> newWinSpoolerOver(std::shared_ptr<Win32Api> api,
                                                            base::LoggerPtr log);

#ifdef _WIN32
// The Windows spooler: newWinSpoolerOver the system's winspool.drv and gdi32.dll.
base::Result<std::shared_ptr<WinSpooler>> NewWinSpooler(base::LoggerPtr log);
#endif

// `title`, or "Quillbridge job" when it is empty.
inline std::string jobTitle(std::string_view title) {
  return JobTitle(title);
}

// The spool handle of a job: "<job ID>:<printer>" ("12:P").
inline std::string winHandle(uint32_t jobID, std::string_view printer) {
  return FormatHandle(jobID, printer);
}

// Splits a spool handle at its first ":" (ParseHandle).
inline base::Result<HandleParts> parseWinHandle(std::string_view handle) {
  return ParseHandle(handle);
}

// The capability map that the printer sync reports.
inline base::Json winCapabilities(const winDevCaps& caps) {
  return CapabilitiesJson(caps);
}

}  // namespace qb::spooler::win
