// realWinspool's spooler operations, written over the winApi table
// so that the same code runs against Windows and against the test fake.
#include <algorithm>
#include <cstring>
#include <limits>

#include "base/strings.h"
#include "spooler/win/win32_api.h"
#include "spooler/win/win32_scopers.h"
#include "spooler/win/winspool.h"

namespace qb::spooler::win {

namespace {

// A driver answer above this many entries is taken as a failed query rather
// than allocated (a broken driver must not make the agent allocate gigabytes).
constexpr int32_t kMaxCapabilityEntries = 1 << 16;

// "<prefix>: <cause>", keeping the cause (its Windows code) reachable.
base::Error wrap(const std::string& prefix, const base::Error& cause) {
  return base::Error::Wrap(prefix, cause);
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; -1 for an invalid one (length 1).
int32_t decodeUTF8(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  *len = 1;
  if (c < 0x80) return c;
  size_t n;
  int32_t r;
  int32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return -1;
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return -1;
  *len = n;
  return r;
}

}  // namespace

base::Result<std::u16string> toUTF16(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return base::Error::New("invalid argument");
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = decodeUTF8(s, i, &len);
    if (r < 0) r = 0xFFFD;
    if (r >= 0x10000) {
      r -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r));
    }
    i += len;
  }
  return out;
}

std::string fromUTF16(const char16_t* s, size_t maxUnits) {
  std::string out;
  if (!s) return out;
  size_t n = 0;
  while (n < maxUnits && s[n] != 0) ++n;
  for (size_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    appendUTF8(out, c);
  }
  return out;
}

base::Error winError(winApi& api, uint32_t code) {
  return base::Error::WithDetail(api.ErrorText(code), std::make_shared<base::WinErrorDetail>(code));
}

base::Error lastWinError(winApi& api) {
  return winError(api, api.LastError());
}

// ---- Printer functions ----------------------------------------------------

base::Result<printerHandle> openPrinter(winApi& api, const std::string& name) {
  auto wname = toUTF16(name);
  if (!wname.ok()) return wname.error();
  hPrinter h = nullptr;
  if (!api.OpenPrinterW(wname->c_str(), &h)) {
    return wrap("OpenPrinter " + base::Quote(name), lastWinError(api));
  }
  return printerHandle(&api, h);
}

std::string printerPort(winApi& api, hPrinter printer) {
  uint32_t needed = 0;
  api.GetPrinterW(printer, 2, nullptr, 0, &needed);
  if (needed == 0) return "";
  alignedBuffer buf(needed);
  if (!api.GetPrinterW(printer, 2, buf.data(), needed, &needed)) return "";
  if (buf.size() < sizeof(printerInfo2)) return "";
  auto* info = reinterpret_cast<const printerInfo2*>(buf.data());
  return fromUTF16(info->pPortName);
}

int32_t deviceCapabilities(winApi& api, const char16_t* device, const char16_t* port,
                           uint16_t capability) {
  return api.DeviceCapabilitiesW(device, port, capability, nullptr, nullptr);
}

std::vector<std::string> dcNames(winApi& api, const char16_t* device, const char16_t* port,
                                 uint16_t capability, size_t width) {
  std::vector<std::string> names;
  int32_t count = api.DeviceCapabilitiesW(device, port, capability, nullptr, nullptr);
  if (count <= 0 || count > kMaxCapabilityEntries) return names;
  std::vector<char16_t> buf(static_cast<size_t>(count) * width, 0);
  if (api.DeviceCapabilitiesW(device, port, capability, buf.data(), nullptr) <= 0) return names;
  names.reserve(static_cast<size_t>(count));
  for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
    names.push_back(fromUTF16(buf.data() + i * width, width));
  }
  return names;
}

// ---- realWinspool ----------------------------------------------------------

realWinspool::realWinspool(std::shared_ptr<winApi> api, base::LoggerPtr log)
    : api_(std::move(api)), log_(std::move(log)) {}

base::LoggerPtr realWinspool::logger() const {
  return log_ ? log_ : base::Logger::Default();
}

base::Result<std::vector<winPrinter>> realWinspool::EnumPrinters(const base::ContextPtr&) {
  winApi& api = *api_;
  const uint32_t flags = kPrinterEnumLocal | kPrinterEnumConnections;
  uint32_t needed = 0, returned = 0;
  // Asks for the size only; the result is not examined.
  api.EnumPrintersW(flags, nullptr, 2, nullptr, 0, &needed, &returned);
  std::vector<winPrinter> out;
  if (needed == 0) return out;
  alignedBuffer buf(needed);
  returned = 0;
  if (!api.EnumPrintersW(flags, nullptr, 2, buf.data(), needed, &needed, &returned)) {
    return wrap("EnumPrinters", lastWinError(api));
  }
  // Never read past what was allocated, whatever the count says.
  size_t n = std::min<size_t>(returned, buf.size() / sizeof(printerInfo2));
  auto* infos = reinterpret_cast<const printerInfo2*>(buf.data());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(winPrinter{fromUTF16(infos[i].pPrinterName), fromUTF16(infos[i].pPortName),
                             infos[i].Status, infos[i].Attributes});
  }
  return out;
}

base::Result<winDevCaps> realWinspool::DeviceCapabilities(const base::ContextPtr&,
                                                          const std::string& printer,
                                                          const std::string& port) {
  winApi& api = *api_;
  auto wname = toUTF16(printer);
  if (!wname.ok()) return wname.error();
  auto wport = toUTF16(port);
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

base::Result<uint32_t> realWinspool::SubmitRaw(const base::ContextPtr&, const std::string& printer,
                                               const std::string& title, std::string_view document,
                                               int64_t copies) {
  winApi& api = *api_;
  // Both conversions come before any Windows call, so a NUL in the title
  // leaves nothing behind.
  auto wtitle = toUTF16(title);
  if (!wtitle.ok()) return wtitle.error();
  auto h = openPrinter(api, printer);
  if (!h.ok()) return h.error();
  const std::string q = base::Quote(printer);

  docInfo1 info{wtitle->c_str(), nullptr, u"RAW"};
  uint32_t jobID = api.StartDocPrinterW(h->get(), 1, &info);
  if (jobID == 0) return wrap("StartDocPrinter on " + q, lastWinError(api));
  scopedCall<hPrinter, bool> doc(&api, h->get(), &winApi::EndDocPrinter);

  if (!api.StartPagePrinter(h->get())) return wrap("StartPagePrinter on " + q, lastWinError(api));
  scopedCall<hPrinter, bool> page(&api, h->get(), &winApi::EndPagePrinter);

  // Each copy is written from the same buffer; each WritePrinter call offers
  // the whole rest of the current copy (at most 4 GiB - 1, a DWORD).
  if (copies < 1) copies = 1;
  for (int64_t c = 0; c < copies; ++c) {
    size_t off = 0;
    while (off < document.size()) {
      size_t rest = document.size() - off;
      uint32_t offered =
          static_cast<uint32_t>(std::min<size_t>(rest, std::numeric_limits<uint32_t>::max()));
      uint32_t written = 0;
      if (!api.WritePrinter(h->get(), document.data() + off, offered, &written)) {
        return wrap("WritePrinter on " + q, lastWinError(api));
      }
      if (written == 0) return base::Error::New("WritePrinter on " + q + " wrote nothing");
      // A spooler that reports more than it was offered has taken all of it.
      off += std::min(written, offered);
    }
  }
  return jobID;
}

base::Result<winJobStatus> realWinspool::JobStatus(const base::ContextPtr&,
                                                   const std::string& printer, uint32_t jobID) {
  winApi& api = *api_;
  auto h = openPrinter(api, printer);
  if (!h.ok()) return h.error();
  uint32_t needed = 0;
  // Asks for the size only; the result is not examined.
  api.GetJobW(h->get(), jobID, 1, nullptr, 0, &needed);
  if (needed == 0) return winJobStatus{0, false};
  alignedBuffer buf(needed);
  if (!api.GetJobW(h->get(), jobID, 1, buf.data(), needed, &needed)) {
    uint32_t code = api.LastError();
    if (code == kErrorInvalidParameter) return winJobStatus{0, false};
    return wrap("GetJob " + std::to_string(jobID) + " on " + base::Quote(printer),
                winError(api, code));
  }
  if (buf.size() < offsetof(jobInfo1, Status) + sizeof(uint32_t)) {
    return winJobStatus{0, true};
  }
  uint32_t status;
  std::memcpy(&status, buf.data() + offsetof(jobInfo1, Status), sizeof status);
  return winJobStatus{status, true};
}

base::Error realWinspool::CancelJob(const base::ContextPtr&, const std::string& printer,
                                    uint32_t jobID) {
  winApi& api = *api_;
  auto h = openPrinter(api, printer);
  if (!h.ok()) return h.error();
  if (!api.SetJobW(h->get(), jobID, 0, nullptr, kJobControlDelete)) {
    return wrap("SetJob delete " + std::to_string(jobID) + " on " + base::Quote(printer),
                lastWinError(api));
  }
  return base::Error();
}

}  // namespace qb::spooler::win
