#include "spooler/win/win_spooler.h"

#include <map>

#include "spooler/win/win32_api.h"
#include "base/file.h"
#include "base/strings.h"

namespace qb::agent {

WinSpooler::WinSpooler(std::shared_ptr<winspool> ws, base::LoggerPtr log,
                       rendererStart startRenderer)
    : ws_(std::move(ws)),
      log_(std::move(log)),
      startRenderer_(startRenderer ? std::move(startRenderer) : &pdfrender::Renderer::New) {}

WinSpooler::~WinSpooler() = default;

base::LoggerPtr WinSpooler::logger() const {
  return log_ ? log_ : base::Logger::Default();
}

base::Result<std::shared_ptr<WinSpooler>> newWinSpoolerOver(std::shared_ptr<winApi> api,
                                                            base::LoggerPtr log) {
  if (base::Error err = api->LoadSpooler()) return base::Error::Wrap("load winspool.drv", err);
  auto ws = std::make_shared<realWinspool>(std::move(api), log);
  return std::make_shared<WinSpooler>(std::move(ws), std::move(log));
}

std::string jobTitle(std::string_view title) {
  return std::string(title.empty() ? kDefaultJobTitle : title);
}

std::string winHandle(uint32_t jobID, std::string_view printer) {
  std::string h = std::to_string(jobID);
  h.push_back(':');
  h.append(printer);
  return h;
}

base::Result<winHandleParts> parseWinHandle(std::string_view handle) {
  size_t colon = handle.find(':');
  if (colon == std::string_view::npos) {
    return base::Error::New("malformed spool handle " + base::Quote(handle));
  }
  std::string_view num = handle.substr(0, colon);
  // Digits only: no sign, no spaces, nothing empty.
  const char* why = nullptr;
  uint64_t v = 0;
  if (num.empty()) why = "invalid syntax";
  for (char c : num) {
    if (c < '0' || c > '9') {
      why = "invalid syntax";
      break;
    }
    if (!why) {
      v = v * 10 + static_cast<uint64_t>(c - '0');
      if (v > 0xFFFFFFFFull) why = "value out of range";
    }
  }
  if (why) {
    base::Error cause = base::Error::New("parse job ID " + base::Quote(num) + ": " + why);
    return base::Error::Wrap("malformed spool handle " + base::Quote(handle), cause);
  }
  return winHandleParts{std::string(handle.substr(colon + 1)), static_cast<uint32_t>(v)};
}

base::Json winCapabilities(const winDevCaps& caps) {
  // Keys are inserted in ascending byte order.
  base::Json m = base::Json::object();
  m["collate"] = caps.Collate;
  m["color"] = caps.Color;
  m["copies_max"] = caps.MaxCopies > 0 ? static_cast<int64_t>(caps.MaxCopies) : kDefaultCopiesMax;
  m["custom_paper_size"] = false;
  if (!caps.Resolutions.empty()) {
    base::Json dpis = base::Json::array();
    for (const auto& [x, y] : caps.Resolutions) {
      dpis.push_back(x == y ? std::to_string(x) : std::to_string(x) + "x" + std::to_string(y));
    }
    m["dpis"] = std::move(dpis);
  }
  m["duplex"] = caps.Duplex;
  if (!caps.PaperNames.empty()) {
    // std::map orders by unsigned bytes; a later duplicate name wins.
    std::map<std::string, base::Json> sorted;
    for (size_t i = 0; i < caps.PaperNames.size(); ++i) {
      base::Json v = nullptr;
      if (i < caps.PaperSizes.size()) {
        v = base::Json::array({caps.PaperSizes[i].first, caps.PaperSizes[i].second});
      }
      sorted[caps.PaperNames[i]] = std::move(v);
    }
    base::Json papers = base::Json::object();
    for (auto& [name, v] : sorted) papers[name] = std::move(v);
    m["papers"] = std::move(papers);
  }
  if (!caps.Bins.empty()) m["trays"] = caps.Bins;
  return m;
}

base::Result<std::string> WinSpooler::Submit(const base::ContextPtr& ctx,
                                             const SubmitRequest& req) {
  if (req.Format == "pdf") return submitPDF(ctx, req);
  if (req.Format == "raw") return submitRaw(ctx, req);
  return base::Error::New("windows agent cannot print format " + base::Quote(req.Format));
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

}  // namespace qb::agent
