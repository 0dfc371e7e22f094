#include "spooler/win/win_spooler.h"

#include "base/file.h"
#include "base/strings.h"
#include "spooler/win/win32_api.h"

namespace qb::spooler::win {

WinSpooler::WinSpooler(std::shared_ptr<winspool> ws, base::LoggerPtr log,
                       RendererStart startRenderer)
    : ws_(std::move(ws)),
      log_(std::move(log)),
      startRenderer_(startRenderer ? std::move(startRenderer) : &pdfrender::Renderer::New) {}

WinSpooler::~WinSpooler() = default;

base::LoggerPtr WinSpooler::logger() const {
  return log_ ? log_ : base::Logger::Default();
}

base::Result<std::shared_ptr<WinSpooler>> newWinSpoolerOver(std::shared_ptr<Win32Api> api,
                                                            base::LoggerPtr log) {
  if (base::Error err = api->LoadSpooler()) return base::Error::Wrap("load winspool.drv", err);
  auto ws = std::make_shared<realWinspool>(std::move(api), log);
  return std::make_shared<WinSpooler>(std::move(ws), std::move(log));
}

base::Result<std::string> WinSpooler::Submit(const base::ContextPtr& ctx,
                                             const SubmitRequest& req) {
  if (req.Format == "pdf") return submitPDF(ctx, req);
  if (req.Format == "raw") return submitRaw(ctx, req);
  return UnsupportedFormatError(req.Format);
}

base::Result<std::string> WinSpooler::submitRaw(const base::ContextPtr& ctx,
                                                const SubmitRequest& req) {
  base::Result<std::string> data = base::ReadFile(req.Path);
  if (!data.ok()) return base::Error::Wrap("read job payload", data.error());
  // The spooler receives the document Copies times back to back in one job;
  // the copies are written one after another, not multiplied in memory.
  int64_t copies = req.Copies > 1 ? req.Copies : 1;
  base::Result<uint32_t> job =
      ws_->SubmitRaw(ctx, req.PrinterSystemName, jobTitle(req.Title), *data, copies);
  if (!job.ok()) return job.error();
  return winHandle(*job, req.PrinterSystemName);
}

base::Result<SpoolStatus> WinSpooler::Status(const base::ContextPtr& ctx,
                                             const std::string& handle) {
  auto parts = parseWinHandle(handle);
  if (!parts.ok()) return parts.error();
  auto st = ws_->JobStatus(ctx, parts->Printer, parts->JobID);
  if (!st.ok()) return st.error();
  if (!st->Found || (st->Status & kJobStatusDoneMask) != 0) return SpoolStatus::kDone;
  if ((st->Status & kJobStatusPrinting) != 0) return SpoolStatus::kPrinting;
  return SpoolStatus::kPending;
}

base::Error WinSpooler::Cancel(const base::ContextPtr& ctx, const std::string& handle) {
  auto parts = parseWinHandle(handle);
  if (!parts.ok()) return parts.error();
  return ws_->CancelJob(ctx, parts->Printer, parts->JobID);
}

base::Result<std::vector<DiscoveredPrinter>> WinSpooler::ListPrinters(const base::ContextPtr& ctx) {
  auto printers = ws_->EnumPrinters(ctx);
  if (!printers.ok()) return printers.error();
  std::vector<DiscoveredPrinter> out;
  out.reserve(printers->size());
  for (const winPrinter& p : *printers) {
    DiscoveredPrinter d;
    d.SystemName = p.Name;
    bool offline = (p.Status & kPrinterStatusOfflineMask) != 0 ||
                   (p.Attributes & kPrinterAttributeWorkOffline) != 0;
    d.State = offline ? "offline" : "online";
    // A printer whose driver cannot be read is listed without capabilities.
    auto caps = ws_->DeviceCapabilities(ctx, p.Name, p.Port);
    if (caps.ok()) d.Capabilities = winCapabilities(*caps);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace qb::spooler::win
