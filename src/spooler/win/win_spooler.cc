#include "spooler/win/win_spooler.h"

#include <algorithm>
#include <optional>

#include "base/file.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "spooler/queue_statuses.h"
#include "spooler/win/win32_api.h"

namespace qb::spooler::win {

namespace {

// A job the spooler no longer knows has left it, printed or deleted: the
// Windows spooler keeps nothing that would tell the two apart.
SpoolStatus spoolStatusOf(const WinJobStatus& st) {
  if (!st.Found || (st.Status & kJobStatusDoneMask) != 0) return SpoolStatus::kDone;
  if ((st.Status & kJobStatusPrinting) != 0) return SpoolStatus::kPrinting;
  return SpoolStatus::kPending;
}

// Whether a query about a printer's jobs failed because the printer is gone,
// deleted with its jobs: the spooler answered ERROR_INVALID_PRINTER_NAME
// (OpenPrinter for a name it does not know, or a call on a handle whose
// printer was deleted since) and the printer list agrees. The code alone is
// not enough: a name the spooler cannot resolve for the moment (a connection
// to a print server that does not answer) can get it too, and a printer still
// in the list stays an error. The list is read at most once.
class printerGone {
 public:
  printerGone(winspool& ws, base::ContextPtr ctx, std::string printer)
      : ws_(ws), ctx_(std::move(ctx)), printer_(std::move(printer)) {}

  bool operator()(const base::Error& err) {
    const auto* code = err.As<base::WinErrorDetail>();
    if (code == nullptr || code->code != kErrorInvalidPrinterName) return false;
    if (!gone_) {
      auto list = ws_.EnumPrinters(ctx_);
      // A list that cannot be read shows nothing: the error stands.
      gone_ = list.ok() && std::none_of(list->begin(), list->end(), [&](const winPrinter& p) {
                return base::EqualFold(p.Name, printer_);
              });
    }
    return *gone_;
  }

 private:
  winspool& ws_;
  base::ContextPtr ctx_;
  std::string printer_;
  std::optional<bool> gone_;
};

base::Result<SpoolStatus> askJob(winspool& ws, const base::ContextPtr& ctx, const HandleParts& job,
                                 printerGone& gone) {
  auto st = ws.JobStatus(ctx, job.Printer, job.JobID);
  if (st.ok()) return spoolStatusOf(*st);
  if (gone(st.error())) return SpoolStatus::kRemoved;
  return st.error();
}

}  // namespace

WinSpooler::WinSpooler(std::shared_ptr<winspool> ws, base::LoggerPtr log,
                       RendererStart startRenderer)
    : ws_(std::move(ws)),
      log_(std::move(log)),
      startRenderer_(startRenderer ? std::move(startRenderer)
                                   : [] { return pdfrender::Renderer::New(); }) {}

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
  if (req.Format != "pdf" && req.Format != "raw") return UnsupportedFormatError(req.Format);
  auto own = isOwnPrinter(ctx, req.PrinterSystemName);
  if (!own.ok()) return own.error();
  if (!*own) {
    return base::Error::New("printer " + base::Quote(req.PrinterSystemName) +
                            " is not one of this computer's printers");
  }
  auto handle = req.Format == "pdf" ? submitPDF(ctx, req) : submitRaw(ctx, req);
  if (handle.ok() && !req.Tag.empty()) tagSpooled(ctx, req, *handle);
  return handle;
}

void WinSpooler::tagSpooled(const base::ContextPtr& ctx, const SubmitRequest& req,
                            const std::string& handle) {
  // Tagged once the document is whole: a process that dies while spooling has
  // its document ended by the spooler, and a tag on that part would pass it
  // off as the job. The job named property keeps the tag out of the document
  // name, which users see in the queue as the job's title.
  auto parts = parseWinHandle(handle);
  if (!parts.ok()) return;
  if (base::Error err = ws_->TagJob(ctx, req.PrinterSystemName, parts->JobID, req.Tag)) {
    // Windows before 10 keeps no job properties; such a job is submitted
    // again if a crash loses its handle.
    logger()->Debug("job not tagged in the spooler", {{"handle", handle}, {"error", err}});
  }
}

base::Result<std::optional<std::string>> WinSpooler::FindByTag(const base::ContextPtr& ctx,
                                                               const std::string& printer,
                                                               const std::string& tag) {
  if (printer.empty() || tag.empty()) return std::optional<std::string>();
  // No job of ours waits on a printer that is not one of this computer's:
  // Submit refuses it. The job is then submitted again and fails there, with
  // the error that names the printer.
  auto own = isOwnPrinter(ctx, printer);
  if (!own.ok()) return own.error();
  if (!*own) return std::optional<std::string>();
  auto job = ws_->FindTaggedJob(ctx, printer, tag);
  if (!job.ok()) return job.error();
  if (!*job) return std::optional<std::string>();
  return std::optional<std::string>(winHandle(**job, printer));
}

base::Result<bool> WinSpooler::isOwnPrinter(const base::ContextPtr& ctx,
                                            const std::string& printer) {
  // The empty name would open the local print server itself.
  if (printer.empty()) return false;
  // The service only knows the names ListPrinters reported, which are the
  // listing's own: an exact match is enough, and folding case would let
  // through names that Windows' own comparison tells apart.
  {
    base::MutexLock lock(printersMu_);
    if (printers_.count(printer) != 0) return true;
  }
  // A printer added since the last listing; a known one costs no listing.
  auto printers = ws_->EnumPrinters(ctx);
  if (!printers.ok()) {
    return base::Error::Wrap("check printer " + base::Quote(printer), printers.error());
  }
  rememberPrinters(*printers);
  return std::any_of(printers->begin(), printers->end(),
                     [&](const winPrinter& p) { return p.Name == printer; });
}

void WinSpooler::rememberPrinters(const std::vector<winPrinter>& printers) {
  // Two listings that finish out of order may leave the older one: a printer
  // added meanwhile is listed again by its first job, and one removed fails
  // in OpenPrinter. Every name kept was this computer's.
  std::set<std::string> names;
  for (const winPrinter& p : printers) {
    if (!p.Name.empty()) names.insert(p.Name);
  }
  base::MutexLock lock(printersMu_);
  printers_ = std::move(names);
}

base::Result<std::string> WinSpooler::submitRaw(const base::ContextPtr& ctx,
                                                const SubmitRequest& req) {
  auto file = base::InputFile::Open(req.Path);
  if (!file.ok()) return base::Error::Wrap("read job payload", file.error());
  // The spooler receives the document Copies times back to back in one job;
  // the copies are read from the staged file and written one after another,
  // never held whole in memory.
  int64_t copies = req.Copies > 1 ? req.Copies : 1;
  base::Result<uint32_t> job =
      ws_->SubmitRaw(ctx, req.PrinterSystemName, jobTitle(req.Title), RawDocument(**file), copies);
  if (!job.ok()) return job.error();
  return winHandle(*job, req.PrinterSystemName);
}

base::Result<SpoolStatus> WinSpooler::Status(const base::ContextPtr& ctx,
                                             const std::string& handle) {
  auto parts = parseWinHandle(handle);
  if (!parts.ok()) return parts.error();
  // A handle comes back from the ledger, a file on disk: one naming a printer
  // that is not this computer's ("\\host\x") reaches no Windows call.
  auto own = isOwnPrinter(ctx, parts->Printer);
  if (!own.ok()) return own.error();
  if (!*own) return SpoolStatus::kRemoved;
  printerGone gone(*ws_, ctx, parts->Printer);
  return askJob(*ws_, ctx, *parts, gone);
}

std::vector<base::Result<SpoolStatus>> WinSpooler::Statuses(
    const base::ContextPtr& ctx, const std::vector<std::string>& handles) {
  // Asking job by job opens the printer for every job, every sweep; a listing
  // opens it once however many of its jobs are tracked.
  std::optional<printerGone> gone;  // the printer being answered
  auto listQueue = [&](const std::string& printer) -> QueueListing {
    // Not this computer's printer (a handle from a tampered ledger): its jobs
    // are answered without a Windows call.
    auto own = isOwnPrinter(ctx, printer);
    if (!own.ok()) return {.every = base::Result<SpoolStatus>(own.error())};
    if (!*own) return {.every = SpoolStatus::kRemoved};
    gone.emplace(*ws_, ctx, printer);
    auto queue = ws_->EnumJobs(ctx, printer);
    if (!queue.ok()) {
      if ((*gone)(queue.error())) return {.every = SpoolStatus::kRemoved};
      // Asked job by job instead, so that each job still gets Status's answer
      // or its error.
      return {};
    }
    QueueListing listing;
    listing.jobs.emplace();
    listing.jobs->reserve(queue->size());
    for (const winJob& j : *queue) listing.jobs->emplace(j.ID, spoolStatusOf({j.Status, true}));
    return listing;
  };
  auto ask = [&](const HandleParts& job, bool listed) -> base::Result<SpoolStatus> {
    // Not in its queue's listing: it has left the spooler.
    if (listed) return spoolStatusOf(WinJobStatus{});
    return askJob(*ws_, ctx, job, *gone);
  };
  return StatusesByQueue(handles, listQueue, ask);
}

base::Error WinSpooler::Cancel(const base::ContextPtr& ctx, const std::string& handle) {
  auto parts = parseWinHandle(handle);
  if (!parts.ok()) return parts.error();
  auto own = isOwnPrinter(ctx, parts->Printer);
  if (!own.ok()) return own.error();
  if (!*own) {
    return base::Error::New("printer " + base::Quote(parts->Printer) +
                            " is not one of this computer's printers");
  }
  return ws_->CancelJob(ctx, parts->Printer, parts->JobID);
}

base::Result<std::vector<DiscoveredPrinter>> WinSpooler::ListPrinters(const base::ContextPtr& ctx) {
  auto printers = ws_->EnumPrinters(ctx);
  if (!printers.ok()) return printers.error();
  rememberPrinters(*printers);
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
