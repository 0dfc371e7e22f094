// realWinspool's spooler operations, written over the Win32Api table
// so that the same code runs against Windows and against the test fake.
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/strings.h"
#include "base/utf.h"
#include "spooler/win/win32_api.h"
#include "spooler/win/win32_scopers.h"
#include "spooler/win/winspool.h"

namespace qb::spooler::win {

namespace {

// A driver answer above this many entries is taken as a failed query rather
// than allocated (a broken driver must not make the agent allocate gigabytes).
constexpr int32_t kMaxCapabilityEntries = 1 << 16;

// The most bytes the copies of one raw job write (copies x document size).
// Far above any real run of labels or receipts (a thousand copies of a 1 MiB
// label fit), and low enough that a mistyped count cannot fill the spool
// folder on the system drive or keep the printer busy for days.
constexpr int64_t kMaxRawJobBytes = int64_t{1} << 30;
// What a raw document is read and written in: large enough that WritePrinter
// is called rarely, small enough that a big document costs no memory.
constexpr int64_t kRawPieceBytes = int64_t{1} << 20;

// The decimal text of a product of two 64-bit counts, which a refused copy
// count can push past 64 bits.
using uint128 = unsigned __int128;
std::string decimal(uint128 v) {
  std::string out;
  do {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return out;
}

// EnumJobsW's NoJobs for a listing of the whole queue.
constexpr uint32_t kWholeQueue = 0xFFFFFFFF;
// Fetches of a job listing before giving up on a queue that grows between
// each size query and its fetch (a busy queue rarely does so twice running).
constexpr int kEnumJobsFetches = 4;

// "<prefix>: <cause>", keeping the cause (its Windows code) reachable.
base::Error wrap(const std::string& prefix, const base::Error& cause) {
  return base::Error::Wrap(prefix, cause);
}

}  // namespace

base::Error winError(Win32Api& api, uint32_t code) {
  std::string text = api.ErrorText(code);
  // What every spooler call answers while the Print Spooler service is
  // stopped or restarting; the agent carries on and lists again later.
  constexpr uint32_t kRpcServerUnavailable = 1722;
  if (code == kRpcServerUnavailable)
    text += " (the Print Spooler service is stopped or restarting)";
  return base::Error::WithDetail(text, std::make_shared<base::WinErrorDetail>(code));
}

base::Error lastWinError(Win32Api& api) {
  return winError(api, api.LastError());
}

// ---- Printer functions ----------------------------------------------------

base::Result<ScopedPrinter> openPrinter(Win32Api& api, const std::string& name) {
  auto wname = base::ToUTF16(name);
  if (!wname.ok()) return wname.error();
  PrinterHandle h = nullptr;
  if (!api.OpenPrinterW(wname->c_str(), &h)) {
    return wrap("OpenPrinter " + base::Quote(name), lastWinError(api));
  }
  return ScopedPrinter(&api, h);
}

std::string printerPort(Win32Api& api, PrinterHandle printer) {
  uint32_t needed = 0;
  api.GetPrinterW(printer, 2, nullptr, 0, &needed);
  if (needed == 0) return "";
  AlignedBuffer buf(needed);
  if (!api.GetPrinterW(printer, 2, buf.data(), needed, &needed)) return "";
  if (buf.size() < sizeof(PrinterInfo2)) return "";
  auto* info = reinterpret_cast<const PrinterInfo2*>(buf.data());
  return base::FromUTF16(info->pPortName);
}

int32_t deviceCapabilities(Win32Api& api, const char16_t* device, const char16_t* port,
                           uint16_t capability) {
  return api.DeviceCapabilitiesW(device, port, capability, nullptr, nullptr);
}

std::vector<std::string> dcNames(Win32Api& api, const char16_t* device, const char16_t* port,
                                 uint16_t capability, size_t width) {
  std::vector<std::string> names;
  int32_t count = api.DeviceCapabilitiesW(device, port, capability, nullptr, nullptr);
  if (count <= 0 || count > kMaxCapabilityEntries) return names;
  std::vector<char16_t> buf(static_cast<size_t>(count) * width, 0);
  if (api.DeviceCapabilitiesW(device, port, capability, buf.data(), nullptr) <= 0) return names;
  names.reserve(static_cast<size_t>(count));
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    names.push_back(base::FromUTF16(buf.data() + i * width, width));
  }
  return names;
}

// ---- realWinspool ----------------------------------------------------------

realWinspool::realWinspool(std::shared_ptr<Win32Api> api, base::LoggerPtr log)
    : api_(std::move(api)), log_(std::move(log)) {}

base::LoggerPtr realWinspool::logger() const {
  return log_ ? log_ : base::Logger::Default();
}

base::Result<std::vector<winPrinter>> realWinspool::EnumPrinters(const base::ContextPtr&) {
  Win32Api& api = *api_;
  const uint32_t flags = kPrinterEnumLocal | kPrinterEnumConnections;
  uint32_t needed = 0, returned = 0;
  // Asks for the size. A query that fails before it reports one is an error,
  // not a machine without printers, which would pass every printer off as
  // deleted (WinSpooler takes a printer missing from the list to be gone).
  bool sized = api.EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &returned);
  std::vector<winPrinter> out;
  if (needed == 0 && !sized) return wrap("EnumPrinters", lastWinError(api));
  if (needed == 0) return out;
  AlignedBuffer buf(needed);
  returned = 0;
  if (!api.EnumPrintersW(flags, nullptr, 2, buf.data(), needed, &needed, &returned)) {
    return wrap("EnumPrinters", lastWinError(api));
  }
  // Never read past what was allocated, whatever the count says.
  size_t n = std::min<size_t>(returned, buf.size() / sizeof(PrinterInfo2));
  auto* infos = reinterpret_cast<const PrinterInfo2*>(buf.data());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(winPrinter{base::FromUTF16(infos[i].pPrinterName),
                             base::FromUTF16(infos[i].pPortName), infos[i].Status,
                             infos[i].Attributes});
  }
  return out;
}

base::Result<winDevCaps> realWinspool::DeviceCapabilities(const base::ContextPtr&,
                                                          const std::string& printer,
                                                          const std::string& port) {
  Win32Api& api = *api_;
  auto wname = base::ToUTF16(printer);
  if (!wname.ok()) return wname.error();
  auto wport = base::ToUTF16(port);
  if (!wport.ok()) return wport.error();
  const char16_t* dev = wname->c_str();
  const char16_t* prt = wport->c_str();

  winDevCaps caps;
  caps.Duplex = deviceCapabilities(api, dev, prt, kDcDuplex) == 1;
  caps.Collate = deviceCapabilities(api, dev, prt, kDcCollate) == 1;
  caps.Color = deviceCapabilities(api, dev, prt, kDcColorDevice) == 1;
  caps.MaxCopies = deviceCapabilities(api, dev, prt, kDcCopies);
  caps.Bins = dcNames(api, dev, prt, kDcBinNames, 24);
  caps.PaperNames = dcNames(api, dev, prt, kDcPaperNames, 64);

  // Pairs of signed 32-bit (POINT for paper sizes, LONG pairs for resolutions).
  auto pairs = [&](uint16_t countCap, uint16_t fetchCap) {
    std::vector<std::pair<int32_t, int32_t>> out;
    int32_t count = deviceCapabilities(api, dev, prt, countCap);
    if (count <= 0 || count > kMaxCapabilityEntries) return out;
    std::vector<int32_t> buf(static_cast<size_t>(count) * 2, 0);
    if (api.DeviceCapabilitiesW(dev, prt, fetchCap, buf.data(), nullptr) <= 0) return out;
    out.reserve(static_cast<size_t>(count));
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
      out.emplace_back(buf[2 * i], buf[2 * i + 1]);
    }
    return out;
  };
  caps.PaperSizes = pairs(kDcPapers, kDcPaperSize);
  caps.Resolutions = pairs(kDcEnumResolutions, kDcEnumResolutions);
  return caps;
}

base::Result<uint32_t> realWinspool::SubmitRaw(const base::ContextPtr& ctx,
                                               const std::string& printer, const std::string& title,
                                               const RawDocument& document, int64_t copies) {
  Win32Api& api = *api_;
  // Both conversions come before any Windows call, so a NUL in the title
  // leaves nothing behind.
  auto wtitle = base::ToUTF16(title);
  if (!wtitle.ok()) return wtitle.error();
  // An empty document is one pass whatever the count: copies of nothing
  // write nothing, and a huge count must not spin through empty copies.
  const int64_t size = document.Size();
  if (copies < 1 || size == 0) copies = 1;
  // The driver's DC_COPIES says nothing here: raw copies are the document
  // written again, which any printer takes (label and receipt drivers say 1).
  // What a mistyped count would cost is bytes, in the spool file and on the
  // printer, so the bytes are what is bounded, before anything is spooled.
  if (size > 0 && copies > kMaxRawJobBytes / size) {
    return base::Error::New(
        base::Itoa(copies) + " copies of " + base::Itoa(size) + " bytes would write " +
        decimal(static_cast<uint128>(copies) * static_cast<uint64_t>(size)) + " bytes; at most " +
        base::Itoa(kMaxRawJobBytes) + " are written for one job");
  }
  const std::string q = base::Quote(printer);
  // A job whose time already ran out, or that was cancelled while it waited,
  // leaves nothing in the spooler.
  if (ctx->Done()) return wrap("WritePrinter on " + q, ctx->Err());
  auto h = openPrinter(api, printer);
  if (!h.ok()) return h.error();

  DocInfo1 info{wtitle->c_str(), nullptr, u"RAW"};
  uint32_t jobID = api.StartDocPrinterW(h->get(), 1, &info);
  if (jobID == 0) return wrap("StartDocPrinter on " + q, lastWinError(api));
  ScopedCall<PrinterHandle, bool> doc(&api, h->get(), &Win32Api::EndDocPrinter);

  if (!api.StartPagePrinter(h->get())) return wrap("StartPagePrinter on " + q, lastWinError(api));
  ScopedCall<PrinterHandle, bool> page(&api, h->get(), &Win32Api::EndPagePrinter);

  // Each copy is read again a piece at a time: the document is never held
  // whole, however large. Each WritePrinter call offers the rest of a piece.
  std::string piece(static_cast<size_t>(std::min<int64_t>(size, kRawPieceBytes)), '\0');
  auto abandon = [&](base::Error err) {
    // Nothing of a document that could not be read whole may print.
    api.SetJobW(h->get(), jobID, 0, nullptr, kJobControlDelete);
    return err;
  };
  for (int64_t c = 0; c < copies; ++c) {
    int64_t at = 0;
    while (at < size) {
      // Cancelled, or out of time, between two pieces: the job is deleted
      // before its document ends, so that no part of it prints. A large
      // document is many pieces, so a stop waits for one piece at most.
      if (ctx->Done()) return abandon(wrap("WritePrinter on " + q, ctx->Err()));
      size_t want = static_cast<size_t>(std::min<int64_t>(size - at, piece.size()));
      auto got = document.ReadAt(at, piece.data(), want);
      if (!got.ok()) return abandon(base::Error::Wrap("read the document", got.error()));
      if (*got == 0) {
        return abandon(base::Error::New("read the document: it ended after " + base::Itoa(at) +
                                        " of " + base::Itoa(size) + " bytes"));
      }
      size_t off = 0;
      while (off < *got) {
        uint32_t offered = static_cast<uint32_t>(*got - off);
        uint32_t written = 0;
        if (!api.WritePrinter(h->get(), piece.data() + off, offered, &written)) {
          return wrap("WritePrinter on " + q, lastWinError(api));
        }
        if (written == 0) return base::Error::New("WritePrinter on " + q + " wrote nothing");
        // A spooler that reports more than it was offered has taken all of it.
        off += std::min(written, offered);
      }
      at += static_cast<int64_t>(*got);
    }
  }
  return jobID;
}

base::Result<WinJobStatus> realWinspool::JobStatus(const base::ContextPtr&,
                                                   const std::string& printer, uint32_t jobID) {
  Win32Api& api = *api_;
  auto h = openPrinter(api, printer);
  if (!h.ok()) return h.error();
  uint32_t needed = 0;
  // Asks for the size only. No size means a job the spooler does not know,
  // unless the printer itself went away since it was opened: that must not
  // read as a job that left the queue.
  bool sized = api.GetJobW(h->get(), jobID, 1, nullptr, 0, &needed);
  if (needed == 0) {
    if (!sized && api.LastError() == kErrorInvalidPrinterName) {
      return wrap("GetJob " + std::to_string(jobID) + " on " + base::Quote(printer),
                  winError(api, kErrorInvalidPrinterName));
    }
    return WinJobStatus{0, false};
  }
  AlignedBuffer buf(needed);
  if (!api.GetJobW(h->get(), jobID, 1, buf.data(), needed, &needed)) {
    uint32_t code = api.LastError();
    if (code == kErrorInvalidParameter) return WinJobStatus{0, false};
    return wrap("GetJob " + std::to_string(jobID) + " on " + base::Quote(printer),
                winError(api, code));
  }
  if (buf.size() < offsetof(JobInfo1, Status) + sizeof(uint32_t)) {
    return WinJobStatus{0, true};
  }
  uint32_t status;
  std::memcpy(&status, buf.data() + offsetof(JobInfo1, Status), sizeof status);
  return WinJobStatus{status, true};
}

base::Result<std::vector<winJob>> realWinspool::EnumJobs(const base::ContextPtr&,
                                                         const std::string& printer) {
  Win32Api& api = *api_;
  auto h = openPrinter(api, printer);
  if (!h.ok()) return h.error();
  const std::string what = "EnumJobs on " + base::Quote(printer);
  uint32_t needed = 0, returned = 0;
  // Unlike the printer listing, the size query's result is examined: a failed
  // query that reported no size must not read as an empty queue, since every
  // job of the printer would then be taken as gone.
  if (api.EnumJobsW(h->get(), 0, kWholeQueue, 1, nullptr, 0, &needed, &returned)) {
    return std::vector<winJob>{};
  }
  for (int fetch = 1;; ++fetch) {
    uint32_t code = api.LastError();
    // A job spooled after the size was taken makes the buffer too small; the
    // failed fetch reports the new size, which the next fetch uses.
    if (code != kErrorInsufficientBuffer || needed == 0 || fetch > kEnumJobsFetches) {
      return wrap(what, winError(api, code));
    }
    AlignedBuffer buf(needed);
    returned = 0;
    if (!api.EnumJobsW(h->get(), 0, kWholeQueue, 1, buf.data(), needed, &needed, &returned)) {
      continue;
    }
    if (returned > buf.size() / sizeof(JobInfo1)) {
      return base::Error::New(what + ": " + base::Itoa(returned) + " jobs reported in " +
                              base::Itoa(static_cast<int64_t>(buf.size())) + " bytes");
    }
    std::vector<winJob> jobs(returned);
    for (size_t i = 0; i < jobs.size(); ++i) {
      const uint8_t* entry = buf.data() + i * sizeof(JobInfo1);
      std::memcpy(&jobs[i].ID, entry + offsetof(JobInfo1, JobId), sizeof jobs[i].ID);
      std::memcpy(&jobs[i].Status, entry + offsetof(JobInfo1, Status), sizeof jobs[i].Status);
    }
    return jobs;
  }
}

base::Error realWinspool::CancelJob(const base::ContextPtr&, const std::string& printer,
                                    uint32_t jobID) {
  Win32Api& api = *api_;
  auto h = openPrinter(api, printer);
  if (!h.ok()) return h.error();
  if (!api.SetJobW(h->get(), jobID, 0, nullptr, kJobControlDelete)) {
    return wrap("SetJob delete " + std::to_string(jobID) + " on " + base::Quote(printer),
                lastWinError(api));
  }
  return base::Error();
}

// ---- Job tags --------------------------------------------------------------

namespace {

// The job named property that holds the agent's tag.
constexpr char16_t kTagProperty[] = u"qbagent-tag";

}  // namespace

base::Error realWinspool::TagJob(const base::ContextPtr&, const std::string& printer,
                                 uint32_t jobID, const std::string& tag) {
  Win32Api& api = *api_;
  auto value = base::ToUTF16(tag);
  if (!value.ok()) return value.error();
  auto h = openPrinter(api, printer);
  if (!h.ok()) return h.error();
  std::u16string name(kTagProperty);
  PrintNamedProperty property{};
  property.propertyName = name.data();
  property.propertyValue.ePropertyType = kPropertyTypeString;
  property.propertyValue.value.propertyString = value->data();
  if (uint32_t code = api.SetJobNamedProperty(h->get(), jobID, &property)) {
    return wrap("SetJobNamedProperty " + std::to_string(jobID) + " on " + base::Quote(printer),
                winError(api, code));
  }
  return base::Error();
}

base::Result<std::optional<uint32_t>> realWinspool::FindTaggedJob(const base::ContextPtr& ctx,
                                                                  const std::string& printer,
                                                                  const std::string& tag) {
  Win32Api& api = *api_;
  auto queue = EnumJobs(ctx, printer);
  if (!queue.ok()) return queue.error();
  auto h = openPrinter(api, printer);
  if (!h.ok()) return h.error();
  std::optional<uint32_t> found;
  // Queue order: a later match is the newer job.
  for (const winJob& job : *queue) {
    PrintPropertyValue value{};
    uint32_t code = api.GetJobNamedPropertyValue(h->get(), job.ID, kTagProperty, &value);
    if (code == kErrorNotFound || code == kErrorInvalidParameter) continue;  // untagged, or gone
    if (code != 0) {
      return wrap(
          "GetJobNamedPropertyValue " + std::to_string(job.ID) + " on " + base::Quote(printer),
          winError(api, code));
    }
    bool match = value.ePropertyType == kPropertyTypeString && value.value.propertyString &&
                 base::FromUTF16(value.value.propertyString) == tag;
    api.FreePrintPropertyValue(&value);
    if (match) found = job.ID;
  }
  return found;
}

}  // namespace qb::spooler::win
