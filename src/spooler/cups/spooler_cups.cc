#include "spooler/cups/spooler_cups.h"

#include <cups/cups.h>
#include <cups/ppd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/mutex.h"
#include "base/strings.h"
#include "spooler/capabilities.h"
#include "spooler/cups/cups_job_options.h"
#include "spooler/cups/cups_queues.h"
#include "spooler/handle.h"
#include "spooler/job_options.h"
#include "spooler/queue_statuses.h"

namespace qb::spooler::cups {

using base::ContextPtr;
using base::Error;

namespace {

// ---- Scoped libcups objects ------------------------------------------------

struct HttpDeleter {
  void operator()(http_t* h) const { httpClose(h); }
};
struct DestInfoDeleter {
  void operator()(cups_dinfo_t* d) const { cupsFreeDestInfo(d); }
};
struct IppDeleter {
  void operator()(ipp_t* i) const { ippDelete(i); }
};
struct DestDeleter {
  void operator()(cups_dest_t* d) const { cupsFreeDests(1, d); }
};
struct FileDeleter {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using ScopedDestInfo = std::unique_ptr<cups_dinfo_t, DestInfoDeleter>;
using ScopedIpp = std::unique_ptr<ipp_t, IppDeleter>;
using ScopedDest = std::unique_ptr<cups_dest_t, DestDeleter>;
using ScopedFile = std::unique_ptr<std::FILE, FileDeleter>;

class OptionList {
 public:
  OptionList() = default;
  OptionList(const OptionList&) = delete;
  OptionList& operator=(const OptionList&) = delete;
  ~OptionList() { cupsFreeOptions(count, options); }
  void Add(const std::string& name, const std::string& value) {
    count = cupsAddOption(name.c_str(), value.c_str(), count, &options);
  }
  cups_option_t* options = nullptr;
  int count = 0;
};

class DestList {
 public:
  DestList() = default;
  DestList(const DestList&) = delete;
  DestList& operator=(const DestList&) = delete;
  ~DestList() { cupsFreeDests(count, dests); }
  cups_dest_t* dests = nullptr;
  int count = 0;
};

// One connection to the server. Ending the context shuts the socket down, so
// a call blocked on a stalled server returns at once. A request made after
// that would have libcups connect again, out of the context's reach, and wait
// out the idle timeout: each request checks the context first.
class CupsConnection {
 public:
  static base::Result<std::unique_ptr<CupsConnection>> Open(const ContextPtr& ctx) {
    if (ctx->Done()) return Error::Wrap("connect to CUPS", ctx->Err());
    // A server that stops answering must not hold a job's tracking forever.
    constexpr int kConnectMillis = 30000;
    constexpr double kIdleSeconds = 60;
    http_t* h = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             kConnectMillis, nullptr);
    if (h == nullptr) {
      return Error::New("connect to CUPS at " + base::Quote(cupsServer()) + ": " +
                        cupsLastErrorString());
    }
    auto c = std::unique_ptr<CupsConnection>(new CupsConnection(h));
    httpSetTimeout(
        h, kIdleSeconds, [](http_t*, void*) { return 0; }, nullptr);
    c->abort_ = ctx->OnDone([h] { httpShutdown(h); });
    return c;
  }
  http_t* get() const { return http_.get(); }

 private:
  explicit CupsConnection(http_t* h) : http_(h) {}
  std::unique_ptr<http_t, HttpDeleter> http_;
  base::Registration abort_;  // declared last: unregistered before the close
};

// The IPP status of a failed request, kept with its error so that a caller
// can tell a destination or job the server does not know from other failures.
struct ippStatusDetail : base::ErrorDetail {
  explicit ippStatusDetail(ipp_status_t s) : status(s) {}
  ipp_status_t status;
};

// The failure of the last libcups call on this thread, or the context's end
// when that is what cut the call short.
Error lastError(const std::string& what, const ContextPtr& ctx) {
  if (ctx->Done()) return Error::Wrap(what, ctx->Err());
  return Error::WithDetail(what + ": " + cupsLastErrorString(),
                           std::make_shared<ippStatusDetail>(cupsLastError()));
}

// The server answered that it does not know what the request named.
bool notFound(const Error& err) {
  const auto* d = err.As<ippStatusDetail>();
  return d != nullptr && d->status == IPP_STATUS_ERROR_NOT_FOUND;
}

bool ippSucceeded(ipp_status_t s) {
  return s >= IPP_STATUS_OK && s < IPP_STATUS_REDIRECTION_OTHER_SITE;
}

// A refusal because the server holds its limit of jobs. cupsd answers
// "not possible" with the text "Too many active jobs." (its MaxJobs,
// MaxJobsPerPrinter or MaxJobsPerUser); other IPP servers use the status
// made for it.
bool serverIsFull(ipp_status_t s) {
  if (s == IPP_STATUS_ERROR_TOO_MANY_JOBS) return true;
  const char* text = cupsLastErrorString();
  return s == IPP_STATUS_ERROR_NOT_POSSIBLE && text != nullptr &&
         std::strstr(text, "Too many") != nullptr;
}

// ---- Destination attributes ------------------------------------------------

std::vector<std::string> supportedKeywords(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo,
                                           const char* option) {
  std::vector<std::string> out;
  ipp_attribute_t* attr = cupsFindDestSupported(http, dest, dinfo, option);
  for (int i = 0, n = ippGetCount(attr); i < n; ++i) {
    if (const char* v = ippGetString(attr, i, nullptr)) out.emplace_back(v);
  }
  return out;
}

std::vector<std::pair<int32_t, int32_t>> supportedResolutions(http_t* http, cups_dest_t* dest,
                                                              cups_dinfo_t* dinfo) {
  std::vector<std::pair<int32_t, int32_t>> out;
  ipp_attribute_t* attr = cupsFindDestSupported(http, dest, dinfo, "printer-resolution");
  if (ippGetValueTag(attr) != IPP_TAG_RESOLUTION) return out;
  for (int i = 0, n = ippGetCount(attr); i < n; ++i) {
    int y = 0;
    ipp_res_t units = IPP_RES_PER_INCH;
    int x = ippGetResolution(attr, i, &y, &units);
    if (units == IPP_RES_PER_CM) {
      x = static_cast<int>(std::lround(x * 2.54));
      y = static_cast<int>(std::lround(y * 2.54));
    }
    out.emplace_back(x, y);
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view v) {
  for (const auto& s : list) {
    if (s == v) return true;
  }
  return false;
}

int printerType(cups_dest_t* dest) {
  const char* t = cupsGetOption("printer-type", dest->num_options, dest->options);
  int64_t v = 0;
  return t && base::ParseInt64(t, &v) ? static_cast<int>(v) : 0;
}

// The capabilities of a destination, in the terms the Windows spooler reads
// from its drivers, so both report the same map.
PrinterCapabilities readCapabilities(http_t* http, cups_dest_t* dest, cups_dinfo_t* dinfo) {
  PrinterCapabilities caps;
  const unsigned flags = CUPS_MEDIA_FLAGS_DEFAULT;
  for (int i = 0, n = cupsGetDestMediaCount(http, dest, dinfo, flags); i < n; ++i) {
    cups_size_t size{};
    if (!cupsGetDestMediaByIndex(http, dest, dinfo, i, flags, &size)) continue;
    caps.PaperNames.emplace_back(size.media);
    // A PPD measures in points, which misses standard sizes by a fraction of
    // a millimetre (A4 becomes 209.9 mm wide): a size that the name states
    // ("iso_a4_210x297mm", also with "_borderless") is taken from the name.
    std::string nominal = size.media;
    constexpr std::string_view kBorderless = "_borderless";
    if (nominal.size() > kBorderless.size() &&
        nominal.compare(nominal.size() - kBorderless.size(), kBorderless.size(), kBorderless) ==
            0) {
      nominal.resize(nominal.size() - kBorderless.size());
    }
    int width = size.width, length = size.length;
    if (pwg_media_t* m = pwgMediaForPWG(nominal.c_str()); m && m->width > 0 && m->length > 0) {
      width = m->width;
      length = m->length;
    }
    // CUPS measures in hundredths of a millimetre, the service in tenths.
    caps.PaperSizes.emplace_back(static_cast<int32_t>(std::lround(width / 10.0)),
                                 static_cast<int32_t>(std::lround(length / 10.0)));
  }
  caps.Bins = supportedKeywords(http, dest, dinfo, "media-source");
  caps.Resolutions = supportedResolutions(http, dest, dinfo);
  ipp_attribute_t* copies = cupsFindDestSupported(http, dest, dinfo, "copies");
  if (ippGetValueTag(copies) == IPP_TAG_RANGE) {
    int upper = 0;
    ippGetRange(copies, 0, &upper);
    caps.MaxCopies = upper;
  } else if (ippGetValueTag(copies) == IPP_TAG_INTEGER) {
    caps.MaxCopies = ippGetInteger(copies, 0);
  }
  int type = printerType(dest);
  auto sides = supportedKeywords(http, dest, dinfo, "sides");
  caps.Duplex = (type & CUPS_PRINTER_DUPLEX) != 0 || contains(sides, "two-sided-long-edge") ||
                contains(sides, "two-sided-short-edge");
  caps.Color = (type & CUPS_PRINTER_COLOR) != 0 ||
               contains(supportedKeywords(http, dest, dinfo, "print-color-mode"), "color");
  caps.Collate = (type & CUPS_PRINTER_COLLATE) != 0 ||
                 contains(supportedKeywords(http, dest, dinfo, "multiple-document-handling"),
                          "separate-documents-collated-copies");
  return caps;
}

// ---- Listing -----------------------------------------------------------------

// The server's own queues (see OwnQueues), asked in one request.
base::Result<std::map<std::string, std::string>> serverQueues(http_t* http, const ContextPtr& ctx) {
  if (ctx->Done()) return Error::Wrap("list CUPS queues", ctx->Err());
  ScopedIpp request(ippNewRequest(IPP_OP_CUPS_GET_PRINTERS));
  ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(std::size(kOwnQueueAttributes)), nullptr, kOwnQueueAttributes);
  ScopedIpp response(cupsDoRequest(http, request.release(), "/"));
  // A server with no queue at all answers not-found.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::map<std::string, std::string>();
  if (!response || !ippSucceeded(ippGetStatusCode(response.get()))) {
    return lastError("list CUPS queues", ctx);
  }
  return OwnQueues(response.get());
}

// The capability map of a destination, or nothing when it cannot be read.
std::optional<base::Json> capabilitiesOf(http_t* http, cups_dest_t* dest) {
  ScopedDestInfo dinfo(cupsCopyDestInfo(http, dest));
  if (!dinfo) return std::nullopt;
  return CapabilitiesJson(readCapabilities(http, dest, dinfo.get()));
}

// The PPD options a job may set, for a queue driven by a PPD. The PPD API is
// deprecated in favour of IPP attributes, but IPP attributes are exactly what
// some PPD filters ignore, so it is the one way to reach their option names.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::map<std::string, std::vector<std::string>> ppdChoices(http_t* http, const std::string& name) {
  std::map<std::string, std::vector<std::string>> out;
  std::array<char, 1024> path{};
  time_t modtime = 0;
  if (cupsGetPPD3(http, name.c_str(), &modtime, path.data(), path.size()) != HTTP_STATUS_OK) {
    return out;  // a raw or IPP Everywhere queue: no PPD
  }
  std::unique_ptr<char, void (*)(char*)> removeCopy(path.data(), [](char* p) { unlink(p); });
  std::unique_ptr<ppd_file_t, void (*)(ppd_file_t*)> ppd(ppdOpenFile(path.data()), ppdClose);
  if (!ppd) return out;
  for (const char* keyword : {"ColorModel", "Collate", "Duplex", "PageSize", "Resolution"}) {
    ppd_option_t* opt = ppdFindOption(ppd.get(), keyword);
    if (opt == nullptr) continue;
    auto& choices = out[keyword];
    for (int i = 0; i < opt->num_choices; ++i) choices.emplace_back(opt->choices[i].choice);
  }
  return out;
}
#pragma GCC diagnostic pop

}  // namespace

CupsSpooler::CupsSpooler(base::LoggerPtr log)
    : log_(log ? std::move(log) : base::Logger::Default()) {}

base::Result<std::vector<DiscoveredPrinter>> CupsSpooler::ListPrinters(const ContextPtr& ctx) {
  auto conn = CupsConnection::Open(ctx);
  if (!conn.ok()) return conn.error();
  http_t* http = (*conn)->get();
  DestList list;
  list.count = cupsGetDests2(http, &list.dests);
  if (list.count == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING &&
      cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND) {
    return lastError("list CUPS destinations", ctx);
  }
  // libcups adds printers it found on the network; only the server's own
  // queues are listed.
  std::map<std::string, std::string> queues;
  if (list.count > 0) {
    auto own = serverQueues(http, ctx);
    if (!own.ok()) return own.error();
    queues = std::move(*own);
  }

  std::set<std::string> listed;
  std::vector<DiscoveredPrinter> out;
  for (int i = 0; i < list.count; ++i) {
    cups_dest_t* dest = &list.dests[i];
    if (dest->instance != nullptr) continue;
    auto queue = queues.find(dest->name);
    if (queue == queues.end()) continue;
    auto option = [dest](const char* name) {
      const char* v = cupsGetOption(name, dest->num_options, dest->options);
      return std::string(v ? v : "");
    };
    int64_t state = IPP_PSTATE_IDLE;
    base::ParseInt64(option("printer-state"), &state);
    // A destination that does not say is taken as accepting.
    bool accepting = option("printer-is-accepting-jobs") != "false";
    DiscoveredPrinter d;
    d.SystemName = dest->name;
    d.State =
        cupsPrinterOffline(static_cast<int>(state), accepting, option("printer-state-reasons"))
            ? "offline"
            : "online";
    listed.insert(d.SystemName);
    // Capabilities cost a large answer per queue: they are read again only
    // for a queue that is new or whose configuration changed.
    const std::string& config = queue->second;
    bool known = false;
    if (!config.empty()) {
      base::MutexLock lock(capsMu_);
      auto k = caps_.find(d.SystemName);
      if (k != caps_.end() && k->second.config == config) {
        d.Capabilities = k->second.caps;
        known = true;
      }
    }
    if (!known) {
      d.Capabilities = capabilitiesOf(http, dest);
      // Capabilities that could not be read are tried again next time.
      if (d.Capabilities && !config.empty()) {
        base::MutexLock lock(capsMu_);
        caps_[d.SystemName] = knownCapabilities{config, d.Capabilities};
      }
    }
    out.push_back(std::move(d));
  }
  base::MutexLock lock(capsMu_);
  std::erase_if(caps_, [&](const auto& entry) { return listed.count(entry.first) == 0; });
  ownQueues_.clear();
  for (const auto& entry : queues) ownQueues_.insert(entry.first);
  return out;
}

namespace {

Error notOwnQueue(const std::string& name) {
  return Error::New("find CUPS destination " + base::Quote(name) +
                    ": the CUPS server has no queue of that name (printers found on the network "
                    "are not printed to)");
}

}  // namespace

Error CupsSpooler::checkOwnQueue(http_t* http, const std::string& name, const ContextPtr& ctx) {
  {
    base::MutexLock lock(capsMu_);
    if (ownQueues_.count(name) != 0) return Error();
  }
  // A queue added since the last listing is found by listing again.
  auto queues = serverQueues(http, ctx);
  if (!queues.ok())
    return Error::Wrap("find CUPS destination " + base::Quote(name), queues.error());
  base::MutexLock lock(capsMu_);
  ownQueues_.clear();
  for (const auto& entry : *queues) ownQueues_.insert(entry.first);
  if (ownQueues_.count(name) == 0) return notOwnQueue(name);
  return Error();
}

base::Result<std::string> CupsSpooler::Submit(const ContextPtr& ctx, const SubmitRequest& req) {
  const char* format = nullptr;
  if (req.Format == "raw") format = CUPS_FORMAT_RAW;
  if (req.Format == "pdf") format = CUPS_FORMAT_PDF;
  if (format == nullptr) return UnsupportedFormatError(req.Format);
  // libcups reads an absent name as "the default destination": a job that
  // names no printer must not print on whichever that is.
  if (req.PrinterSystemName.empty()) return Error::New("the job names no CUPS destination");
  ScopedFile file(std::fopen(req.Path.c_str(), "rb"));
  if (!file) return Error::Wrap("read job payload", Error::FromErrno("open " + req.Path, errno));

  auto conn = CupsConnection::Open(ctx);
  if (!conn.ok()) return conn.error();
  http_t* http = (*conn)->get();
  const std::string& name = req.PrinterSystemName;
  // libcups reconnects on its own after the context shut the socket down, out
  // of the context's reach: every step looks at the context first, so that a
  // submission whose time ran out while the server hung creates no job, or
  // drops the one it created, when the server answers again.
  auto ended = [&](const std::string& what) { return Error::Wrap(what, ctx->Err()); };
  // cupsGetNamedDest looks a name that no queue has up on the network.
  if (auto err = checkOwnQueue(http, name, ctx)) return err;
  ScopedDest dest(cupsGetNamedDest(http, name.c_str(), nullptr));
  if (!dest) return lastError("find CUPS destination " + base::Quote(name), ctx);
  // The queue may have gone since, and the name found on the network.
  const char* type = cupsGetOption("printer-type", dest->num_options, dest->options);
  int64_t typeBits = 0;
  if (type != nullptr) base::ParseInt64(type, &typeBits);
  if ((typeBits & CUPS_PRINTER_DISCOVERED) != 0) return notOwnQueue(name);
  if (ctx->Done()) return ended("find CUPS destination " + base::Quote(name));
  ScopedDestInfo dinfo(cupsCopyDestInfo(http, dest.get()));
  if (!dinfo) return lastError("read CUPS destination " + base::Quote(name), ctx);
  if (ctx->Done()) return ended("read CUPS destination " + base::Quote(name));

  CupsOffer offer;
  if (req.Format == "pdf") {
    offer.Media = supportedKeywords(http, dest.get(), dinfo.get(), "media");
    offer.ColorModes = supportedKeywords(http, dest.get(), dinfo.get(), "print-color-mode");
    offer.Sides = supportedKeywords(http, dest.get(), dinfo.get(), "sides");
    offer.Resolutions = supportedResolutions(http, dest.get(), dinfo.get());
    offer.PPDChoices = ppdChoices(http, name);
  }
  OptionList options;
  for (const auto& [key, value] : cupsJobOptions(req, offer)) options.Add(key, value);

  std::string title = JobTitle(req.Title);
  if (ctx->Done()) return ended("create CUPS job on " + base::Quote(name));
  int jobID = 0;
  ipp_status_t created = cupsCreateDestJob(http, dest.get(), dinfo.get(), &jobID, title.c_str(),
                                           options.count, options.options);
  if (!ippSucceeded(created) || jobID <= 0) {
    if (!ctx->Done() && serverIsFull(created)) {
      return Error::New("create CUPS job on " + base::Quote(name) +
                        ": the print server holds as many jobs as it allows (MaxJobs in "
                        "cupsd.conf): " +
                        cupsLastErrorString());
    }
    return lastError("create CUPS job on " + base::Quote(name), ctx);
  }
  // From here a failure must not leave a half-sent job behind in the queue.
  auto abandon = [&](const Error& err) -> Error {
    // The job's own context may be what ended the transfer.
    auto cleanupCtx =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    auto cleanup = CupsConnection::Open(cleanupCtx);
    if (cleanup.ok()) cupsCancelDestJob((*cleanup)->get(), dest.get(), jobID);
    return err;
  };

  const std::string& documentName = req.Tag.empty() ? title : req.Tag;
  if (ctx->Done()) return abandon(ended("create CUPS job on " + base::Quote(name)));
  if (cupsStartDestDocument(http, dest.get(), dinfo.get(), jobID, documentName.c_str(), format, 0,
                            nullptr, 1) != HTTP_STATUS_CONTINUE) {
    return abandon(lastError("send document of CUPS job " + std::to_string(jobID), ctx));
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
    if (n > 0 && cupsWriteRequestData(http, buf.data(), n) != HTTP_STATUS_CONTINUE) {
      cupsFinishDestDocument(http, dest.get(), dinfo.get());
      return abandon(lastError("send document of CUPS job " + std::to_string(jobID), ctx));
    }
    if (n < buf.size()) break;
  }
  if (std::ferror(file.get())) {
    cupsFinishDestDocument(http, dest.get(), dinfo.get());
    return abandon(Error::Wrap("read job payload", Error::New("read " + req.Path + " failed")));
  }
  if (!ippSucceeded(cupsFinishDestDocument(http, dest.get(), dinfo.get()))) {
    return abandon(lastError("send document of CUPS job " + std::to_string(jobID), ctx));
  }
  // The whole document went on a connection libcups made again after the
  // time ran out: the caller has given the job up, so the job goes.
  if (ctx->Done()) {
    return abandon(ended("send document of CUPS job " + std::to_string(jobID)));
  }
  log_->Info("cups: spooled", {{"printer", name}, {"spool_job_id", jobID}});
  return FormatHandle(static_cast<uint32_t>(jobID), name);
}

namespace {

// A request about one destination, named by its printer URI on the server
// (cupsd takes a class under /printers/ too).
ScopedIpp printerRequest(ipp_op_t op, const std::string& printer) {
  ScopedIpp req(ippNewRequest(op));
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", printer.c_str());
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return req;
}

// A request about one job, named by its job URI on the server.
ScopedIpp jobRequest(ipp_op_t op, uint32_t jobID) {
  ScopedIpp req(ippNewRequest(op));
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(),
                   "/jobs/%u", jobID);
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  return req;
}

}  // namespace

namespace {

// The state of one job, asked on an open connection; nothing when the server
// does not know the job (forgottenJob tells what became of it).
base::Result<std::optional<SpoolStatus>> jobStatus(http_t* http, uint32_t jobID,
                                                   const ContextPtr& ctx) {
  const std::string what = "get CUPS job " + std::to_string(jobID);
  if (ctx->Done()) return Error::Wrap(what, ctx->Err());
  ScopedIpp req = jobRequest(IPP_OP_GET_JOB_ATTRIBUTES, jobID);
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "job-state");
  // cupsDoRequest takes the request whatever happens.
  ScopedIpp resp(cupsDoRequest(http, req.release(), "/"));
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::optional<SpoolStatus>();
  if (!resp || !ippSucceeded(cupsLastError())) return lastError(what, ctx);
  ipp_attribute_t* state = ippFindAttribute(resp.get(), "job-state", IPP_TAG_ENUM);
  if (state == nullptr) return Error::New(what + ": no job-state");
  return std::optional<SpoolStatus>(cupsJobStatus(ippGetInteger(state, 0)));
}

// Whether the server still has the destination `printer`.
base::Result<bool> destinationExists(http_t* http, const std::string& printer,
                                     const ContextPtr& ctx) {
  const std::string what = "get CUPS destination " + base::Quote(printer);
  if (ctx->Done()) return Error::Wrap(what, ctx->Err());
  ScopedIpp req = printerRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, printer);
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-name");
  ScopedIpp resp(cupsDoRequest(http, req.release(), "/"));
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return false;
  if (!resp || !ippSucceeded(cupsLastError())) return lastError(what, ctx);
  return true;
}

// What became of a job the server no longer knows, given whether its
// destination still exists. cupsd forgets a job in two ways: it purges its
// history some time after the job ended (the job printed, as far as anyone
// can still tell: kDone), and it purges every job of a destination that is
// deleted, printed or not (kRemoved: nothing shows that it printed).
SpoolStatus forgottenJob(bool destinationExists) {
  return destinationExists ? SpoolStatus::kDone : SpoolStatus::kRemoved;
}

struct listedJob {
  int id = 0;
  int state = 0;
  std::string documentName;  // "document-name-supplied", when asked for
};

// Get-Jobs on one destination: `which` is "all" or "not-completed". A
// destination the server does not have fails (notFound).
base::Result<std::vector<listedJob>> listJobs(http_t* http, const std::string& printer,
                                              const char* which, const ContextPtr& ctx) {
  const std::string what = "list CUPS jobs of " + base::Quote(printer);
  if (ctx->Done()) return Error::Wrap(what, ctx->Err());
  ScopedIpp req = printerRequest(IPP_OP_GET_JOBS, printer);
  ippAddString(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, which);
  static const char* const kWanted[] = {"job-id", "job-state", "document-name-supplied"};
  ippAddStrings(req.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr,
                kWanted);
  ScopedIpp resp(cupsDoRequest(http, req.release(), "/"));
  if (!resp || !ippSucceeded(cupsLastError())) return lastError(what, ctx);
  // One group of attributes a job, separated by attributes of no group.
  std::vector<listedJob> jobs;
  listedJob job;
  auto endOfJob = [&] {
    if (job.id > 0) jobs.push_back(std::move(job));
    job = listedJob{};
  };
  for (ipp_attribute_t* a = ippFirstAttribute(resp.get()); a != nullptr;
       a = ippNextAttribute(resp.get())) {
    const char* name = ippGetName(a);
    if (ippGetGroupTag(a) != IPP_TAG_JOB || name == nullptr) {
      endOfJob();
      continue;
    }
    if (std::strcmp(name, "job-id") == 0) job.id = ippGetInteger(a, 0);
    if (std::strcmp(name, "job-state") == 0) job.state = ippGetInteger(a, 0);
    if (std::strcmp(name, "document-name-supplied") == 0) {
      const char* v = ippGetString(a, 0, nullptr);
      job.documentName = v != nullptr ? v : "";
    }
  }
  endOfJob();
  return jobs;
}

}  // namespace

base::Result<SpoolStatus> CupsSpooler::Status(const ContextPtr& ctx, const std::string& handle) {
  auto parts = ParseHandle(handle);
  if (!parts.ok()) return parts.error();
  auto conn = CupsConnection::Open(ctx);
  if (!conn.ok()) return conn.error();
  http_t* http = (*conn)->get();
  auto st = jobStatus(http, parts->JobID, ctx);
  if (!st.ok()) return st.error();
  if (*st) return **st;
  // Only a job the server does not know costs this second request.
  auto exists = destinationExists(http, parts->Printer, ctx);
  if (!exists.ok()) return exists.error();
  return forgottenJob(*exists);
}

std::vector<base::Result<SpoolStatus>> CupsSpooler::Statuses(
    const ContextPtr& ctx, const std::vector<std::string>& handles) {
  // One connection for the sweep, opened with the first queue's listing.
  std::optional<base::Result<std::unique_ptr<CupsConnection>>> conn;
  // Whether the queue being answered exists, for jobs the server no longer
  // knows: a listing answers it either way; a failed one leaves it to one
  // request, made only when such a job turns up.
  std::optional<base::Result<bool>> exists;
  auto listQueue = [&](const std::string& printer) -> QueueListing {
    if (!conn) conn = CupsConnection::Open(ctx);
    if (!conn->ok()) return {.every = conn->error()};
    exists.reset();
    // One request for every job of the queue still there; a job missing
    // from it has ended, and only such a job is asked about on its own, to
    // tell a printed job from a canceled or aborted one.
    auto active = listJobs((**conn)->get(), printer, "not-completed", ctx);
    // Deleted, and its jobs with it: nothing left to ask about them.
    if (!active.ok() && notFound(active.error())) return {.every = forgottenJob(false)};
    QueueListing listing;
    if (active.ok()) {
      exists = true;
      listing.jobs.emplace();
      for (const auto& j : *active) {
        listing.jobs->insert_or_assign(static_cast<uint32_t>(j.id), cupsJobStatus(j.state));
      }
    }
    return listing;
  };
  auto askJob = [&](const HandleParts& job, bool) -> base::Result<SpoolStatus> {
    http_t* http = (**conn)->get();
    auto st = jobStatus(http, job.JobID, ctx);
    if (!st.ok()) return st.error();
    if (*st) return **st;
    if (!exists) exists = destinationExists(http, job.Printer, ctx);
    if (!exists->ok()) return exists->error();
    return forgottenJob(**exists);
  };
  return StatusesByQueue(handles, listQueue, askJob);
}

base::Result<std::optional<std::string>> CupsSpooler::FindByTag(const ContextPtr& ctx,
                                                                const std::string& printer,
                                                                const std::string& tag) {
  if (printer.empty() || tag.empty()) return std::optional<std::string>();
  auto conn = CupsConnection::Open(ctx);
  if (!conn.ok()) return conn.error();
  // Finished jobs too: one that already printed must not print again.
  auto jobs = listJobs((*conn)->get(), printer, "all", ctx);
  if (!jobs.ok()) return jobs.error();
  // The newest match wins.
  std::optional<std::string> found;
  for (const auto& j : *jobs) {
    if (j.documentName == tag) found = FormatHandle(static_cast<uint32_t>(j.id), printer);
  }
  return found;
}

base::Error CupsSpooler::Cancel(const ContextPtr& ctx, const std::string& handle) {
  auto parts = ParseHandle(handle);
  if (!parts.ok()) return parts.error();
  auto conn = CupsConnection::Open(ctx);
  if (!conn.ok()) return conn.error();
  ScopedIpp resp(
      cupsDoRequest((*conn)->get(), jobRequest(IPP_OP_CANCEL_JOB, parts->JobID).release(), "/"));
  if (!ippSucceeded(cupsLastError())) {
    return lastError("cancel CUPS job " + std::to_string(parts->JobID), ctx);
  }
  return Error();
}

}  // namespace qb::spooler::cups
