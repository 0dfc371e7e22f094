/*
 * Simulates the Windows spooler and GDI printing calls in memory, so printing code can run without
 * a printer or Windows. Tests script printers, failures and hooks first, then the code under test
 * makes its calls, and the tests read back jobs, counters and the call log. Printer handles and
 * device contexts are numbers looked up in maps, and both lead to records in one shared job list.
 * The state sits behind one mutex, while the last error is kept per thread. Calls in a wrong order
 * are counted as well as, in many cases, refused, so a test can assert that none happened. Hooks
 * run with the mutex released, which lets them call back into the fake.
 */
#include "support/win32_api_fake.h"

#include <algorithm>
#include <cstring>

#include "base/utf.h"

namespace qb::testing {

using spooler::win::DcHandle;
using spooler::win::PrinterHandle;

namespace {

// Per thread, as in Windows: a failure on one thread must not change what LastError returns on
// another.
thread_local uint32_t t_lastError = 0;

void setError(uint32_t code) {
  t_lastError = code;
}

std::string str(const char16_t* s) {
  return base::FromUTF16(s);
}

// Text that cannot be converted becomes an empty string instead of an error.
std::u16string wide(const std::string& s) {
  auto w = base::ToUTF16(s);
  return w.ok() ? *w : std::u16string();
}

// Lays out records of `recordSize` bytes followed by their strings, the way
// the spooler fills an answer buffer.
struct Layout {
  size_t fixed;
  std::vector<std::u16string> strings;
  // Total bytes needed: the records plus each string with its terminator. With fixed = 100 and the
  // strings "ab" and "", that is 100 + 6 + 2 = 108.
  size_t size() const {
    size_t n = fixed;
    for (const auto& s : strings) n += (s.size() + 1) * sizeof(char16_t);
    return n;
  }
  // Copies the strings after the records; returns their addresses in `buf`.
  std::vector<char16_t*> place(uint8_t* buf) const {
    // The addresses come back in the order of `strings`, and callers index them by that order.
    // `buf` must hold at least size() bytes, as nothing is checked here.
    std::vector<char16_t*> out;
    size_t off = fixed;
    for (const auto& s : strings) {
      auto* p = reinterpret_cast<char16_t*>(buf + off);
      std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(char16_t));
      out.push_back(p);
      off += (s.size() + 1) * sizeof(char16_t);
    }
    return out;
  }
};

// Copies `name` into a slot of `width` units: cut to the slot, NUL-terminated
// only when it is shorter.
void putSlot(char16_t* slot, size_t width, const std::string& name) {
  // A 70-unit name in a 64-unit slot fills it with no terminator, so readers must stop at the slot
  // width. A 5-unit name leaves 59 zero units.
  std::u16string w = wide(name);
  size_t n = std::min(w.size(), width);
  std::fill(slot, slot + width, u'\0');
  std::copy(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n), slot);
}

}  // namespace

// Expands a recorded blit to 4 bytes per pixel so tests can compare images whatever their depth.
// For 1 and 8 bits the whole image must have been recorded, so SetKeepPixels(true) has to come
// before the blit.
std::string BlitBGRA(const FakeBlit& b) {
  const int depth = b.header.biBitCount;
  if (depth == 32) return b.pixels;
  const size_t w = static_cast<size_t>(b.srcW), h = static_cast<size_t>(b.srcH);
  // Rows are padded to 4 bytes. At 1 bit, 10 pixels take (10 + 31) / 32 * 4 = 4 bytes; at 8 bits,
  // 5 pixels take (40 + 31) / 32 * 4 = 8.
  const size_t stride = (w * static_cast<size_t>(depth) + 31) / 32 * 4;
  std::string out;
  out.reserve(w * h * 4);
  for (size_t y = 0; y < h; ++y) {
    const auto* row = reinterpret_cast<const uint8_t*>(b.pixels.data() + y * stride);
    for (size_t x = 0; x < w; ++x) {
      // At 1 bit the leftmost pixel is the highest bit of its byte: x = 9 reads bit 6 of row[1].
      size_t index = depth == 8 ? row[x] : (row[x / 8] >> (7 - x % 8)) & 1;
      // An index past the end of the palette yields black.
      uint32_t c = index < b.palette.size() ? b.palette[index] : 0;
      // The low byte goes out first, so entry 0x00112233 becomes 33 22 11 ff. Alpha is always
      // opaque, whatever the entry's top byte holds.
      out.push_back(static_cast<char>(c & 0xFF));
      out.push_back(static_cast<char>(c >> 8 & 0xFF));
      out.push_back(static_cast<char>(c >> 16 & 0xFF));
      out.push_back('\xff');
    }
  }
  return out;
}

int16_t DevmodeShort(const std::vector<uint8_t>& dm, size_t offset) {
  int16_t v;
  // Copied instead of cast because a byte buffer promises no alignment. The caller must make sure
  // that offset + 2 lies within `dm`.
  std::memcpy(&v, dm.data() + offset, sizeof v);
  return v;
}

uint32_t DevmodeFields(const std::vector<uint8_t>& dm) {
  uint32_t v;
  std::memcpy(&v, dm.data() + spooler::win::devmode::kFields, sizeof v);
  return v;
}

// ---- scripting ----------------------------------------------------------------

void FakeWinApi::AddPrinter(FakePrinter p) {
  std::lock_guard lock(mu_);
  printers_.push_back(std::move(p));
}

// The name must belong to an added printer. The reference points into the printer list and is used
// after the lock is released, so don't hold it across AddPrinter or RemovePrinter, which can move
// the entries.
FakePrinter& FakeWinApi::Printer(const std::string& name) {
  std::lock_guard lock(mu_);
  return *findPrinter(name);
}

// Handles opened earlier stay valid, since they store the name and not a pointer. Later calls
// through them find no printer, which is how a test plays a printer that vanishes.
void FakeWinApi::RemovePrinter(const std::string& name) {
  std::lock_guard lock(mu_);
  printers_.erase(std::remove_if(printers_.begin(), printers_.end(),
                                 [&](const FakePrinter& p) { return p.name == name; }),
                  printers_.end());
}

// Scripts an error for call number `nth` of `proc`, counted from 1; 0 means every call. Entries
// add up, and the first match in the order added wins. Procs that ignore the result of enter(),
// such as ClosePrinter, are not affected.
void FakeWinApi::Fail(const std::string& proc, uint32_t code, int nth) {
  std::lock_guard lock(mu_);
  failures_[proc].emplace_back(nth, code);
}

// The function gets the offered size and the 1-based call number and returns what WritePrinter
// reports as written. An empty function restores full writes.
void FakeWinApi::SetWriteSize(std::function<uint32_t(uint32_t, int)> fn) {
  std::lock_guard lock(mu_);
  writeSize_ = std::move(fn);
}

void FakeWinApi::SetKeepPixels(bool v) {
  std::lock_guard lock(mu_);
  keepPixels_ = v;
}

// Limits the data stored for each job, not the job's byte count, so a very large job can be tested
// with little memory.
void FakeWinApi::SetKeepBytes(uint64_t n) {
  std::lock_guard lock(mu_);
  keepBytes_ = n;
}

void FakeWinApi::SetLoadError(std::optional<uint32_t> code) {
  std::lock_guard lock(mu_);
  loadError_ = code;
}

// Lets a test pick the next id, for example one close to the top of the range to exercise the wrap
// in newJob.
void FakeWinApi::SetNextJobID(uint32_t id) {
  std::lock_guard lock(mu_);
  nextJob_ = id;
}

void FakeWinApi::SetJobStatus(uint32_t id, uint32_t status) {
  std::lock_guard lock(mu_);
  if (FakeJob* j = findJob(id)) j->status = status;
}

// Only takes the job out of the queue, as when it has finished printing. The record stays, so
// Jobs() and Job() still return it.
void FakeWinApi::RemoveJob(uint32_t id) {
  std::lock_guard lock(mu_);
  if (FakeJob* j = findJob(id)) j->inQueue = false;
}

void FakeWinApi::SetGoneJobFailsFetch(bool v) {
  std::lock_guard lock(mu_);
  goneJobFailsFetch_ = v;
}

void FakeWinApi::SetOnGetJob(std::function<void(int)> fn) {
  std::lock_guard lock(mu_);
  onGetJob_ = std::move(fn);
}

void FakeWinApi::SetOnEnumJobs(std::function<void(int)> fn) {
  std::lock_guard lock(mu_);
  onEnumJobs_ = std::move(fn);
}

// ---- inspection -----------------------------------------------------------------

FakeCounters FakeWinApi::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

// Returns a copy, so a test can look through it while other threads go on printing.
std::vector<FakeJob> FakeWinApi::Jobs() const {
  std::lock_guard lock(mu_);
  return jobs_;
}

std::optional<FakeJob> FakeWinApi::Job(uint32_t id) const {
  std::lock_guard lock(mu_);
  for (const FakeJob& j : jobs_) {
    if (j.id == id) return j;
  }
  return std::nullopt;
}

std::vector<std::string> FakeWinApi::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Empties the log but leaves the per-proc counters alone, so CallCount and the `nth` of Fail go on
// counting from the start.
void FakeWinApi::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

int FakeWinApi::CallCount(const std::string& proc) const {
  std::lock_guard lock(mu_);
  auto it = callCounts_.find(proc);
  return it == callCounts_.end() ? 0 : it->second;
}

// ---- internals -------------------------------------------------------------------

std::optional<uint32_t> FakeWinApi::enter(const std::string& proc) {
  // Logs and counts the call, then returns the scripted error if there is one. Callers must hold
  // mu_, and each decides when to act on the error, which is why some report a size or check the
  // handle first.
  calls_.push_back(proc);
  int n = ++callCounts_[proc];
  auto it = failures_.find(proc);
  if (it == failures_.end()) return std::nullopt;
  for (const auto& [nth, code] : it->second) {
    // With the entries (2, 5) and (0, 1722), call 1 returns 1722, call 2 returns 5 and call 3
    // returns 1722.
    if (nth == 0 || nth == n) return code;
  }
  return std::nullopt;
}

FakePrinter* FakeWinApi::findPrinter(const std::string& name) {
  for (FakePrinter& p : printers_) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Turns a handle back into its record. A closed or unknown one is counted in badHandles and sets
// the last error, so callers just return their failure value. Needs mu_ held.
FakeWinApi::Handle* FakeWinApi::findHandle(PrinterHandle h) {
  auto it = handles_.find(reinterpret_cast<uintptr_t>(h));
  if (it == handles_.end()) {
    ++counters_.badHandles;
    setError(kErrInvalidHandle);
    return nullptr;
  }
  return &it->second;
}

FakeWinApi::DC* FakeWinApi::findDC(DcHandle dc, const char*) {
  auto it = dcs_.find(reinterpret_cast<uintptr_t>(dc));
  if (it == dcs_.end()) {
    ++counters_.badHandles;
    setError(kErrInvalidHandle);
    return nullptr;
  }
  // Use from a thread other than the creating one is counted but still goes through, so the test
  // sees the count and not a changed result.
  if (it->second.thread != std::this_thread::get_id()) ++counters_.wrongThread;
  return &it->second;
}

// The pointer goes into jobs_ and is valid only until newJob appends, so look it up again after
// creating a job.
FakeJob* FakeWinApi::findJob(uint32_t id) {
  for (FakeJob& j : jobs_) {
    if (j.id == id) return &j;
  }
  return nullptr;
}

uint32_t FakeWinApi::newJob(const std::string& printer, bool gdi) {
  FakeJob j;
  j.id = nextJob_++;
  // Zero means "no job" in handles and device contexts, so numbering skips it on overflow: after
  // 0xFFFFFFFF comes 1.
  if (nextJob_ == 0) nextJob_ = 1;
  j.printer = printer;
  j.gdi = gdi;
  j.status = 0x8;  // JOB_STATUS_SPOOLING
  jobs_.push_back(std::move(j));
  // Returns the id and not a pointer; callers fetch the record with findJob and fill in the rest.
  return jobs_.back().id;
}

// ---- Win32Api ----------------------------------------------------------------------

base::Error FakeWinApi::LoadSpooler() {
  // Does not go through enter(), so loading shows up in neither Calls() nor CallCount() and is
  // scripted with SetLoadError instead of Fail.
  std::lock_guard lock(mu_);
  if (loadError_) {
    return spooler::win::winError(*this, *loadError_);
  }
  return base::Error();
}

uint32_t FakeWinApi::LastError() {
  // Neither this nor ErrorText takes mu_, so both can be called while it is held, as LoadSpooler
  // does when it passes *this on.
  return t_lastError;
}

std::string FakeWinApi::ErrorText(uint32_t code) {
  switch (code) {
    case kErrAccessDenied:
      return "Access is denied";
    case kErrInvalidHandle:
      return "The handle is invalid";
    case kErrNotEnoughMemory:
      return "Not enough memory resources are available to process this command";
    case kErrInvalidParameter:
      return "The parameter is incorrect";
    case kErrInsufficientBuffer:
      return "The data area passed to a system call is too small";
    case kErrInvalidPrinterName:
      return "The printer name is invalid";
    case kErrRpcServerUnavailable:
      return "The RPC server is unavailable";
    case 126:
      return "The specified module could not be found";
    default:
      return "Windows error " + std::to_string(code);
  }
}

// Supports three uses, told apart by `mode`: 0 asks for the size, out-only fetches the defaults,
// and in plus out merges. A mode whose buffers don't fit is refused.
int32_t FakeWinApi::DocumentPropertiesW(PrinterHandle printer, const char16_t* device, uint8_t* out,
                                        const uint8_t* in, uint32_t mode) {
  std::lock_guard lock(mu_);
  if (auto e = enter("DocumentPropertiesW")) {
    setError(*e);
    return -1;
  }
  Handle* h = findHandle(printer);
  if (!h) return -1;
  FakePrinter* p = findPrinter(h->printer);
  if (!p || str(device) != h->printer) {
    setError(kErrInvalidPrinterName);
    return -1;
  }
  namespace dmo = spooler::win::devmode;
  // The size query returns the scripted size itself, so a zero or negative devmodeSize plays a
  // driver that fails here.
  if (mode == 0) {
    if (p->devmodeSize <= 0) setError(kErrInvalidParameter);
    return p->devmodeSize;
  }
  if (!out || p->devmodeSize <= 0) {
    setError(kErrInvalidParameter);
    return -1;
  }
  size_t size = static_cast<size_t>(p->devmodeSize);
  if (mode == spooler::win::kDmOutBuffer && !in) {
    // The driver's current defaults.
    std::memset(out, 0, size);
    std::u16string name = wide(p->name);
    // At most 31 units are copied, so the 32nd stays zero from the memset and ends the name.
    std::memcpy(out, name.c_str(), std::min<size_t>(name.size(), 31) * sizeof(char16_t));
    // Fields that lie beyond a small scripted size are skipped, not written past the end of the
    // buffer.
    auto put16 = [&](size_t off, uint16_t v) {
      if (off + 2 <= size) std::memcpy(out + off, &v, 2);
    };
    put16(64, 0x0401);  // dmSpecVersion
    // The size is split into a public part and driver data. With devmodeSize = kPublicSize + 100,
    // kSize holds kPublicSize and kDriverExtra holds 100; a smaller devmode gives its own size and
    // 0.
    put16(dmo::kSize, static_cast<uint16_t>(std::min(size, dmo::kPublicSize)));
    put16(dmo::kDriverExtra,
          static_cast<uint16_t>(size > dmo::kPublicSize ? size - dmo::kPublicSize : 0));
    uint32_t fields = 0x1 | dmo::kFieldCopies;  // DM_ORIENTATION | DM_COPIES
    if (dmo::kFields + 4 <= size) std::memcpy(out + dmo::kFields, &fields, 4);
    put16(76, 1);  // dmOrientation: portrait
    put16(dmo::kPaperSize, static_cast<uint16_t>(p->defaultPaper));
    put16(dmo::kCopies, 1);
    return 1;  // IDOK
  }
  if (mode == (spooler::win::kDmInBuffer | spooler::win::kDmOutBuffer) && in) {
    // The merge keeps what the caller set (a real driver may adjust it).
    if (in != out) std::memmove(out, in, size);
    return 1;
  }
  setError(kErrInvalidParameter);
  return -1;
}

// Follows the two-call pattern: a first call with no buffer fails but reports the size, and a
// second one fetches. Only level 2 with exactly the local and connections flags is accepted.
bool FakeWinApi::EnumPrintersW(uint32_t flags, const char16_t* name, uint32_t level, uint8_t* buf,
                               uint32_t cbBuf, uint32_t* needed, uint32_t* returned) {
  std::lock_guard lock(mu_);
  auto e = enter("EnumPrintersW");
  if (needed) *needed = 0;
  if (returned) *returned = 0;
  if (level != 2 || name != nullptr ||
      flags != (spooler::win::kPrinterEnumLocal | spooler::win::kPrinterEnumConnections)) {
    setError(kErrInvalidParameter);
    return false;
  }
  Layout l{printers_.size() * sizeof(spooler::win::PrinterInfo2), {}};
  for (const FakePrinter& p : printers_) {
    l.strings.push_back(wide(p.name));
    l.strings.push_back(wide(p.port));
  }
  // With no printers the size is 0 and the call succeeds at once, even without a buffer.
  size_t size = printers_.empty() ? 0 : l.size();
  if (needed) *needed = static_cast<uint32_t>(size);
  // Checked after `needed` is set, so a scripted failure still reports the size.
  if (e) {
    setError(*e);
    return false;
  }
  if (size == 0) return true;
  if (!buf || cbBuf < size) {
    setError(kErrInsufficientBuffer);
    return false;
  }
  std::memset(buf, 0, size);
  std::vector<char16_t*> s = l.place(buf);
  auto* infos = reinterpret_cast<spooler::win::PrinterInfo2*>(buf);
  for (size_t i = 0; i < printers_.size(); ++i) {
    // Two strings were added per printer, name then port, so printer 2 owns s[4] and s[5].
    // Changing the order above means changing these indexes.
    infos[i].pPrinterName = s[2 * i];
    infos[i].pPortName = s[2 * i + 1];
    infos[i].Status = printers_[i].status;
    infos[i].Attributes = printers_[i].attributes;
  }
  if (returned) *returned = static_cast<uint32_t>(printers_.size());
  return true;
}

bool FakeWinApi::OpenPrinterW(const char16_t* name, PrinterHandle* printer) {
  std::lock_guard lock(mu_);
  if (auto e = enter("OpenPrinterW")) {
    setError(*e);
    return false;
  }
  std::string n = str(name);
  if (!findPrinter(n)) {
    setError(kErrInvalidPrinterName);
    return false;
  }
  // Device contexts draw from the same counter, so a number handed out for one kind is never valid
  // as the other.
  uintptr_t id = nextHandle_++;
  handles_[id] = Handle{n, 0, false};
  *printer = reinterpret_cast<PrinterHandle>(id);
  ++counters_.printerOpens;
  return true;
}

bool FakeWinApi::ClosePrinter(PrinterHandle printer) {
  std::lock_guard lock(mu_);
  enter("ClosePrinter");
  Handle* h = findHandle(printer);
  if (!h) return false;
  // Closing with a document or page still open counts as out of order but still closes the handle,
  // so opens and closes keep matching.
  if (h->job != 0 || h->pageOpen) ++counters_.outOfOrder;
  handles_.erase(reinterpret_cast<uintptr_t>(printer));
  ++counters_.printerCloses;
  return true;
}

uint32_t FakeWinApi::StartDocPrinterW(PrinterHandle printer, uint32_t level,
                                      const spooler::win::DocInfo1* info) {
  std::lock_guard lock(mu_);
  // The call is entered before the handle check, so it is logged even with a bad handle. The bad
  // handle then wins over a scripted error.
  auto e = enter("StartDocPrinterW");
  Handle* h = findHandle(printer);
  if (!h) return 0;
  if (e) {
    setError(*e);
    return 0;
  }
  // A handle carries one document at a time; a second start before EndDocPrinter is refused.
  if (level != 1 || !info || h->job != 0) {
    setError(kErrInvalidParameter);
    return 0;
  }
  uint32_t id = newJob(h->printer, false);
  FakeJob* j = findJob(id);
  j->title = str(info->pDocName);
  j->datatype = str(info->pDatatype);
  // Marks the title, so a test comparing titles notices that an output file was passed.
  if (info->pOutputFile) j->title += " (output file!)";
  h->job = id;
  ++counters_.docStarts;
  return id;
}

bool FakeWinApi::EndDocPrinter(PrinterHandle printer) {
  std::lock_guard lock(mu_);
  enter("EndDocPrinter");
  Handle* h = findHandle(printer);
  if (!h) return false;
  if (h->job == 0) {
    ++counters_.outOfOrder;
    return false;
  }
  if (h->pageOpen) ++counters_.outOfOrder;
  if (FakeJob* j = findJob(h->job)) {
    j->state = FakeJob::kEnded;
    // Clears only the spooling bit and keeps the rest, so 0x18 becomes 0x10. The job stays in the
    // queue until RemoveJob or SetJobW takes it out.
    j->status &= ~0x8u;  // no longer spooling
  }
  h->job = 0;
  ++counters_.docEnds;
  return true;
}

bool FakeWinApi::StartPagePrinter(PrinterHandle printer) {
  std::lock_guard lock(mu_);
  auto e = enter("StartPagePrinter");
  Handle* h = findHandle(printer);
  if (!h) return false;
  if (e) {
    setError(*e);
    return false;
  }
  // A page needs an open document and no other open page.
  if (h->job == 0 || h->pageOpen) {
    ++counters_.outOfOrder;
    setError(kErrInvalidParameter);
    return false;
  }
  h->pageOpen = true;
  if (FakeJob* j = findJob(h->job)) ++j->pagesStarted;
  ++counters_.pageStarts;
  return true;
}

bool FakeWinApi::EndPagePrinter(PrinterHandle printer) {
  std::lock_guard lock(mu_);
  enter("EndPagePrinter");
  Handle* h = findHandle(printer);
  if (!h) return false;
  if (!h->pageOpen) {
    ++counters_.outOfOrder;
    return false;
  }
  h->pageOpen = false;
  if (FakeJob* j = findJob(h->job)) ++j->pagesEnded;
  ++counters_.pageEnds;
  return true;
}

bool FakeWinApi::WritePrinter(PrinterHandle printer, const void* buf, uint32_t cbBuf,
                              uint32_t* written) {
  std::lock_guard lock(mu_);
  auto e = enter("WritePrinter");
  // enter() has already counted this call, so the first write sees 1.
  int call = callCounts_["WritePrinter"];
  if (written) *written = 0;
  Handle* h = findHandle(printer);
  if (!h) return false;
  if (e) {
    setError(*e);
    return false;
  }
  FakeJob* j = findJob(h->job);
  // Data is taken only inside an open page of a running job.
  if (!j || !h->pageOpen || !buf || !written) {
    ++counters_.outOfOrder;
    setError(kErrInvalidParameter);
    return false;
  }
  // If 4096 bytes are offered, a scripted 1000 takes and reports 1000. A scripted 5000 takes 4096
  // but reports 5000, which tests how the caller treats an impossible count.
  uint32_t n = writeSize_ ? writeSize_(cbBuf, call) : cbBuf;
  // What the spooler takes is at most what it was offered, whatever it reports.
  uint32_t taken = std::min(n, cbBuf);
  j->offered.push_back(cbBuf);
  // Only the address is stored, for checking whether a buffer was reused. The memory may be gone
  // later, so don't read through it.
  j->writeBuffers.push_back(buf);
  j->bytes += taken;
  if (j->data.size() < keepBytes_) {
    // Fills up to the limit and no further: with keepBytes_ = 10, 8 bytes stored and 5 taken, 2
    // are kept, while `bytes` still grows by 5.
    size_t keep = static_cast<size_t>(std::min<uint64_t>(taken, keepBytes_ - j->data.size()));
    j->data.append(static_cast<const char*>(buf), keep);
  }
  *written = n;
  return true;
}

bool FakeWinApi::EnumJobsW(PrinterHandle printer, uint32_t firstJob, uint32_t noJobs,
                           uint32_t level, uint8_t* buf, uint32_t cbBuf, uint32_t* needed,
                           uint32_t* returned) {
  std::function<void(int)> onEnumJobs;
  int call = 0;
  {
    std::lock_guard lock(mu_);
    onEnumJobs = onEnumJobs_;
    // enter() has not run yet, so the number of the coming call is the count plus one.
    call = callCounts_["EnumJobsW"] + 1;
  }
  // Runs without the lock and before the queue is read, so the hook can change or remove jobs and
  // this very call sees the result.
  if (onEnumJobs) onEnumJobs(call);

  std::lock_guard lock(mu_);
  auto e = enter("EnumJobsW");
  if (needed) *needed = 0;
  if (returned) *returned = 0;
  Handle* h = findHandle(printer);
  if (!h) return false;
  if (level != 1) {
    setError(kErrInvalidParameter);
    return false;
  }
  FakePrinter* p = findPrinter(h->printer);
  if (!p) {
    setError(kErrInvalidPrinterName);  // removed since the handle was opened
    return false;
  }
  // A standing error of this one printer, unlike Fail, which applies to the proc as a whole.
  // `needed` stays 0.
  if (p->enumJobsError != 0) {
    setError(p->enumJobsError);
    return false;
  }
  // The printer's queue in submission order, from position firstJob on.
  std::vector<const FakeJob*> queue;
  uint32_t position = 0;
  for (const FakeJob& j : jobs_) {
    if (!j.inQueue || j.printer != h->printer) continue;
    // The position advances only for queued jobs of this printer. With firstJob = 2, the ones at 0
    // and 1 are skipped.
    if (position++ < firstJob) continue;
    if (queue.size() >= noJobs) break;
    queue.push_back(&j);
  }
  Layout l{queue.size() * sizeof(spooler::win::JobInfo1), {}};
  for (const FakeJob* j : queue) {
    l.strings.push_back(wide(j->printer));
    l.strings.push_back(wide(j->title));
    l.strings.push_back(wide(j->datatype));
  }
  size_t size = queue.empty() ? 0 : l.size();
  if (needed) *needed = static_cast<uint32_t>(size);
  // Comes before the scripted error, so a size query still answers normally and the error hits the
  // fetch. Both count as calls when choosing `nth`.
  if (size > 0 && (!buf || cbBuf < size)) {
    setError(kErrInsufficientBuffer);
    return false;
  }
  if (e) {
    setError(*e);
    return false;
  }
  if (size == 0) return true;
  std::memset(buf, 0, size);
  std::vector<char16_t*> s = l.place(buf);
  auto* infos = reinterpret_cast<spooler::win::JobInfo1*>(buf);
  for (size_t i = 0; i < queue.size(); ++i) {
    infos[i].JobId = queue[i]->id;
    // Three strings per job, in the order they were added: job 1 owns s[3] to s[5].
    infos[i].pPrinterName = s[3 * i];
    infos[i].pDocument = s[3 * i + 1];
    infos[i].pDatatype = s[3 * i + 2];
    infos[i].Status = queue[i]->status;
  }
  if (returned) *returned = static_cast<uint32_t>(queue.size());
  return true;
}

bool FakeWinApi::GetJobW(PrinterHandle printer, uint32_t jobID, uint32_t level, uint8_t* buf,
                         uint32_t cbBuf, uint32_t* needed) {
  std::function<void(int)> onGetJob;
  int call = 0;
  {
    std::lock_guard lock(mu_);
    onGetJob = onGetJob_;
    call = callCounts_["GetJobW"] + 1;
  }
  // Called without the lock before the lookup, so a test can finish or remove the job at a chosen
  // poll and have that poll see it.
  if (onGetJob) onGetJob(call);

  std::lock_guard lock(mu_);
  auto e = enter("GetJobW");
  if (needed) *needed = 0;
  Handle* h = findHandle(printer);
  if (!h) return false;
  if (!findPrinter(h->printer)) {
    setError(kErrInvalidPrinterName);  // removed since the handle was opened
    return false;
  }
  FakeJob* j = findJob(jobID);
  // A job that has left the queue, or belongs to another printer, is treated like one that never
  // existed.
  bool known = j && j->inQueue && j->printer == h->printer;
  if (level != 1) {
    setError(kErrInvalidParameter);
    return false;
  }
  Layout l{sizeof(spooler::win::JobInfo1), {}};
  if (known) {
    l.strings = {wide(j->printer), wide(j->title), wide(j->datatype)};
  }
  size_t size = l.size();
  if (!known) {
    // Windows answers an unknown job with ERROR_INVALID_PARAMETER; whether the
    // size query still reports a size is scripted.
    if (goneJobFailsFetch_ && needed) *needed = static_cast<uint32_t>(size);
    setError(kErrInvalidParameter);
    return false;
  }
  if (needed) *needed = static_cast<uint32_t>(size);
  if (!buf || cbBuf < size) {
    setError(kErrInsufficientBuffer);
    return false;
  }
  // As in EnumJobsW, the scripted error waits until the buffer is large enough, so it hits the
  // fetch and not the size query.
  if (e) {
    setError(*e);
    return false;
  }
  std::memset(buf, 0, size);
  std::vector<char16_t*> s = l.place(buf);
  auto* info = reinterpret_cast<spooler::win::JobInfo1*>(buf);
  info->JobId = j->id;
  info->pPrinterName = s[0];
  info->pDocument = s[1];
  info->pDatatype = s[2];
  info->Status = j->status;
  return true;
}

bool FakeWinApi::GetPrinterW(PrinterHandle printer, uint32_t level, uint8_t* buf, uint32_t cbBuf,
                             uint32_t* needed) {
  std::lock_guard lock(mu_);
  auto e = enter("GetPrinterW");
  if (needed) *needed = 0;
  Handle* h = findHandle(printer);
  if (!h) return false;
  FakePrinter* p = findPrinter(h->printer);
  if (level != 2 || !p) {
    setError(kErrInvalidParameter);
    return false;
  }
  Layout l{sizeof(spooler::win::PrinterInfo2), {wide(p->name), wide(p->port)}};
  size_t size = l.size();
  // Checked before `needed` is set, so here a scripted failure reports size 0, unlike in
  // EnumPrintersW.
  if (e) {
    setError(*e);
    return false;
  }
  if (needed) *needed = static_cast<uint32_t>(size);
  if (!buf || cbBuf < size) {
    setError(kErrInsufficientBuffer);
    return false;
  }
  std::memset(buf, 0, size);
  std::vector<char16_t*> s = l.place(buf);
  auto* info = reinterpret_cast<spooler::win::PrinterInfo2*>(buf);
  info->pPrinterName = s[0];
  info->pPortName = s[1];
  info->Status = p->status;
  info->Attributes = p->attributes;
  return true;
}

// Accepts just one command, deleting a queued job of this printer, with level 0 and no job data.
bool FakeWinApi::SetJobW(PrinterHandle printer, uint32_t jobID, uint32_t level, uint8_t* job,
                         uint32_t command) {
  std::lock_guard lock(mu_);
  auto e = enter("SetJobW");
  Handle* h = findHandle(printer);
  if (!h) return false;
  if (e) {
    setError(*e);
    return false;
  }
  FakeJob* j = findJob(jobID);
  if (!j || !j->inQueue || j->printer != h->printer || level != 0 || job != nullptr ||
      command != spooler::win::kJobControlDelete) {
    setError(kErrInvalidParameter);
    return false;
  }
  // Sets `deleted` as well as leaving the queue, so a test can tell a cancelled job from one that
  // went away through RemoveJob.
  j->deleted = true;
  j->inQueue = false;
  return true;
}

int32_t FakeWinApi::DeviceCapabilitiesW(const char16_t* device, const char16_t* port,
                                        uint16_t capability, void* output, const uint8_t*) {
  std::lock_guard lock(mu_);
  if (auto e = enter("DeviceCapabilitiesW")) {
    setError(*e);
    return -1;
  }
  FakePrinter* p = findPrinter(str(device));
  // A null port matches any; a given one must be the printer's own.
  if (!p || (port != nullptr && str(port) != p->port)) {
    setError(kErrInvalidPrinterName);
    return -1;
  }
  // Paper IDs default to 1..n for n paper names.
  std::vector<uint16_t> ids = p->paperIDs;
  if (ids.empty()) {
    for (size_t i = 0; i < p->paperNames.size(); ++i) ids.push_back(static_cast<uint16_t>(i + 1));
  }
  // Only calls with an output buffer fail, so the count query succeeds and the fetch after it does
  // not.
  if (output && p->failFetch.count(capability)) {
    setError(kErrInvalidParameter);
    return -1;
  }
  // Without a buffer only the count is returned. With one, the caller must provide count * width
  // units: 3 bins of 24 units need 72.
  auto names = [&](const std::vector<std::string>& v, size_t width) {
    if (output) {
      auto* slots = static_cast<char16_t*>(output);
      for (size_t i = 0; i < v.size(); ++i) putSlot(slots + i * width, width, v[i]);
    }
    return static_cast<int32_t>(v.size());
  };
  // Writes each pair as two neighbouring 32-bit values, so the buffer needs 8 bytes per entry.
  auto pairs = [&](const std::vector<std::pair<int32_t, int32_t>>& v) {
    if (output) {
      auto* out = static_cast<int32_t*>(output);
      for (size_t i = 0; i < v.size(); ++i) {
        out[2 * i] = v[i].first;
        out[2 * i + 1] = v[i].second;
      }
    }
    return static_cast<int32_t>(v.size());
  };
  switch (capability) {
    // For these capabilities the return value is the answer itself, and `output` is not touched.
    case spooler::win::kDcDuplex:
      return p->duplex;
    case spooler::win::kDcCollate:
      return p->collate;
    case spooler::win::kDcColorDevice:
      return p->color;
    case spooler::win::kDcCopies:
      return p->copies;
    case spooler::win::kDcBinNames:
      return names(p->bins, 24);
    case spooler::win::kDcPaperNames:
      return names(p->paperNames, 64);
    case spooler::win::kDcPapers:
      if (output) {
        std::memcpy(output, ids.data(), ids.size() * sizeof(uint16_t));
      }
      return static_cast<int32_t>(ids.size());
    case spooler::win::kDcPaperSize:
      // The driver writes one POINT per paper (DC_PAPERS entries).
      if (output) {
        auto* out = static_cast<int32_t*>(output);
        for (size_t i = 0; i < ids.size(); ++i) {
          // A paper without a scripted size gets 0 x 0, which keeps the count equal to that of
          // kDcPapers, so entry i describes the same paper in both lists.
          auto sz = i < p->paperSizes.size() ? p->paperSizes[i] : std::pair<int32_t, int32_t>{0, 0};
          out[2 * i] = sz.first;
          out[2 * i + 1] = sz.second;
        }
      }
      return static_cast<int32_t>(ids.size());
    case spooler::win::kDcEnumResolutions:
      return pairs(p->resolutions);
    default:
      setError(kErrInvalidParameter);
      return -1;
  }
}

// The two named-property calls return the error code directly, with 0 for success, so callers
// should use the result and not LastError.
uint32_t FakeWinApi::SetJobNamedProperty(PrinterHandle printer, uint32_t jobID,
                                         const spooler::win::PrintNamedProperty* property) {
  std::lock_guard lock(mu_);
  auto e = enter("SetJobNamedProperty");
  Handle* h = findHandle(printer);
  if (!h) return kErrInvalidHandle;
  if (e) return *e;
  FakeJob* j = findJob(jobID);
  if (!j || !j->inQueue || j->printer != h->printer || !property || !property->propertyName ||
      property->propertyValue.ePropertyType != spooler::win::kPropertyTypeString ||
      !property->propertyValue.value.propertyString) {
    return kErrInvalidParameter;
  }
  // Setting a name again replaces its value.
  j->properties[str(property->propertyName)] = str(property->propertyValue.value.propertyString);
  return 0;
}

uint32_t FakeWinApi::GetJobNamedPropertyValue(PrinterHandle printer, uint32_t jobID,
                                              const char16_t* name,
                                              spooler::win::PrintPropertyValue* value) {
  std::lock_guard lock(mu_);
  auto e = enter("GetJobNamedPropertyValue");
  Handle* h = findHandle(printer);
  if (!h) return kErrInvalidHandle;
  if (e) return *e;
  FakeJob* j = findJob(jobID);
  if (!j || !j->inQueue || j->printer != h->printer || !name || !value) {
    return kErrInvalidParameter;
  }
  auto it = j->properties.find(str(name));
  if (it == j->properties.end()) return kErrNotFound;
  std::u16string w = wide(it->second);
  // The caller owns this copy and must return it through FreePrintPropertyValue, which uses the
  // matching delete[]. propertyValuesHeld counts copies still out, so a test expects 0 at the end.
  auto* copy = new char16_t[w.size() + 1];
  std::copy(w.c_str(), w.c_str() + w.size() + 1, copy);
  value->ePropertyType = spooler::win::kPropertyTypeString;
  value->value.propertyString = copy;
  ++counters_.propertyValuesHeld;
  return 0;
}

void FakeWinApi::FreePrintPropertyValue(spooler::win::PrintPropertyValue* value) {
  std::lock_guard lock(mu_);
  enter("FreePrintPropertyValue");
  if (!value || value->ePropertyType != spooler::win::kPropertyTypeString) return;
  delete[] value->value.propertyString;
  // Clearing the pointer keeps a second call from deleting the memory twice, but the counter still
  // drops again, so it no longer balances.
  value->value.propertyString = nullptr;
  --counters_.propertyValuesHeld;
}

DcHandle FakeWinApi::CreateDCW(const char16_t* driver, const char16_t* device,
                               const char16_t* output, const uint8_t* devmode) {
  std::lock_guard lock(mu_);
  if (auto e = enter("CreateDCW")) {
    setError(*e);
    return nullptr;
  }
  FakePrinter* p = findPrinter(str(device));
  // The driver must be "WINSPOOL" and the output null; anything else fails like an unknown
  // printer.
  if (!p || str(driver) != "WINSPOOL" || output != nullptr) {
    setError(kErrInvalidPrinterName);
    return nullptr;
  }
  DC dc;
  dc.printer = p->name;
  // Remembered so that findDC can tell when another thread uses this context.
  dc.thread = std::this_thread::get_id();
  if (devmode) {
    uint16_t size, extra;
    std::memcpy(&size, devmode + spooler::win::devmode::kSize, 2);
    std::memcpy(&extra, devmode + spooler::win::devmode::kDriverExtra, 2);
    // Copies the public part and the driver data, for example 220 + 100 = 320 bytes, so the caller
    // may free its buffer afterwards. Both sizes come from the devmode itself and must be right.
    dc.devmode.emplace(devmode, devmode + size + extra);
  }
  uintptr_t id = nextHandle_++;
  dcs_[id] = std::move(dc);
  ++counters_.dcCreates;
  return reinterpret_cast<DcHandle>(id);
}

bool FakeWinApi::DeleteDC(DcHandle dc) {
  std::lock_guard lock(mu_);
  enter("DeleteDC");
  DC* d = findDC(dc, "DeleteDC");
  if (!d) return false;
  // Counts a context deleted in mid-document or mid-page, then deletes it anyway.
  if (d->job != 0 || d->pageOpen) ++counters_.outOfOrder;
  dcs_.erase(reinterpret_cast<uintptr_t>(dc));
  ++counters_.dcDeletes;
  return true;
}

int32_t FakeWinApi::StartDocW(DcHandle dc, const spooler::win::docInfoGDI* info) {
  std::lock_guard lock(mu_);
  auto e = enter("StartDocW");
  DC* d = findDC(dc, "StartDocW");
  if (!d) return 0;
  if (e) {
    setError(*e);
    return 0;
  }
  // Only a plain document to the printer passes: output file, datatype and type flags must be
  // unset, and the context must not have a document open.
  if (!info || info->cbSize != 40 || info->lpszOutput || info->lpszDatatype || info->fwType ||
      d->job != 0) {
    setError(kErrInvalidParameter);
    return 0;
  }
  uint32_t id = newJob(d->printer, true);
  FakeJob* j = findJob(id);
  j->title = str(info->lpszDocName);
  // The job keeps its own copy of the devmode, so tests can check the settings after the context
  // is deleted.
  j->devmode = d->devmode;
  d->job = id;
  ++counters_.gdiDocStarts;
  return static_cast<int32_t>(id);
}

int32_t FakeWinApi::EndDoc(DcHandle dc) {
  std::lock_guard lock(mu_);
  auto e = enter("EndDoc");
  DC* d = findDC(dc, "EndDoc");
  if (!d) return 0;
  if (d->job == 0 || d->pageOpen) ++counters_.outOfOrder;
  FakeJob* j = findJob(d->job);
  // The document is detached before the scripted error is looked at, so after a failed EndDoc the
  // context can be deleted without counting as out of order.
  d->job = 0;
  ++counters_.gdiDocEnds;
  if (e) {
    // A failed EndDoc leaves the job as it was (not aborted).
    setError(*e);
    return -1;
  }
  if (j) {
    j->state = FakeJob::kEnded;
    j->status &= ~0x8u;
  }
  return 1;
}

int32_t FakeWinApi::AbortDoc(DcHandle dc) {
  std::lock_guard lock(mu_);
  enter("AbortDoc");
  DC* d = findDC(dc, "AbortDoc");
  if (!d) return -1;
  if (d->job == 0 || d->pageOpen) ++counters_.outOfOrder;
  if (FakeJob* j = findJob(d->job)) {
    // Unlike EndDoc, the job also leaves the queue, so GetJobW and EnumJobsW no longer find it.
    j->state = FakeJob::kAborted;
    j->inQueue = false;  // Windows deletes an aborted document's job
  }
  d->job = 0;
  ++counters_.gdiDocAborts;
  return 1;
}

int32_t FakeWinApi::StartPage(DcHandle dc) {
  std::lock_guard lock(mu_);
  auto e = enter("StartPage");
  DC* d = findDC(dc, "StartPage");
  if (!d) return 0;
  if (e) {
    setError(*e);
    return 0;
  }
  // Pages cannot nest and need a started document, the same rule as in StartPagePrinter.
  if (d->job == 0 || d->pageOpen) {
    ++counters_.outOfOrder;
    setError(kErrInvalidParameter);
    return 0;
  }
  d->pageOpen = true;
  if (FakeJob* j = findJob(d->job)) ++j->pagesStarted;
  ++counters_.gdiPageStarts;
  return 1;
}

void FakeWinApi::SetOnPageEnded(std::function<void(int)> fn) {
  std::lock_guard lock(mu_);
  onPageEnded_ = std::move(fn);
}

// Splits the work: endPage does the bookkeeping under the lock and copies the hook out, and the
// hook then runs unlocked with the number of pages ended so far. A failed call runs no hook.
int32_t FakeWinApi::EndPage(DcHandle dc) {
  int pagesEnded = 0;
  std::function<void(int)> onPageEnded;
  int32_t result = endPage(dc, &pagesEnded, &onPageEnded);
  if (result && onPageEnded) onPageEnded(pagesEnded);
  return result;
}

int32_t FakeWinApi::endPage(DcHandle dc, int* pagesEnded, std::function<void(int)>* onPageEnded) {
  std::lock_guard lock(mu_);
  auto e = enter("EndPage");
  DC* d = findDC(dc, "EndPage");
  if (!d) return 0;
  if (!d->pageOpen) {
    ++counters_.outOfOrder;
    setError(kErrInvalidParameter);
    return 0;
  }
  // The page closes even if an error is scripted, so gdiPageEnds counts it, while the job's
  // pagesEnded counts successes only.
  d->pageOpen = false;
  ++counters_.gdiPageEnds;
  if (e) {
    setError(*e);
    return 0;
  }
  if (FakeJob* j = findJob(d->job)) *pagesEnded = ++j->pagesEnded;
  *onPageEnded = onPageEnded_;
  return 1;
}

void FakeWinApi::SetOnBlit(std::function<void(int)> fn) {
  std::lock_guard lock(mu_);
  onBlit_ = std::move(fn);
}

// Wraps the locked stretchDIBits so the hook can run unlocked. The hook is told how many blits the
// job holds, and is skipped when the call drew nothing or failed.
int32_t FakeWinApi::StretchDIBits(DcHandle dc, int32_t xDest, int32_t yDest, int32_t destWidth,
                                  int32_t destHeight, int32_t xSrc, int32_t ySrc, int32_t srcWidth,
                                  int32_t srcHeight, const void* bits,
                                  const spooler::win::bitmapInfoHeader* info, uint32_t usage,
                                  uint32_t rop) {
  int32_t result = stretchDIBits(dc, xDest, yDest, destWidth, destHeight, xSrc, ySrc, srcWidth,
                                 srcHeight, bits, info, usage, rop);
  if (result <= 0 || result == static_cast<int32_t>(spooler::win::kGdiError)) return result;
  std::function<void(int)> onBlit;
  int blits = 0;
  {
    std::lock_guard lock(mu_);
    onBlit = onBlit_;
    // The lock was released in between, so the context is looked up again. Going to the map
    // directly avoids counting a bad handle or a wrong thread twice.
    auto it = dcs_.find(reinterpret_cast<uintptr_t>(dc));
    if (it != dcs_.end()) {
      if (FakeJob* j = findJob(it->second.job)) blits = static_cast<int>(j->blits.size());
    }
  }
  if (onBlit) onBlit(blits);
  return result;
}

int32_t FakeWinApi::stretchDIBits(DcHandle dc, int32_t xDest, int32_t yDest, int32_t destWidth,
                                  int32_t destHeight, int32_t xSrc, int32_t ySrc, int32_t srcWidth,
                                  int32_t srcHeight, const void* bits,
                                  const spooler::win::bitmapInfoHeader* info, uint32_t usage,
                                  uint32_t rop) {
  std::lock_guard lock(mu_);
  auto e = enter("StretchDIBits");
  DC* d = findDC(dc, "StretchDIBits");
  if (!d) return 0;
  if (e) {
    setError(*e);
    // A scripted code of 0 plays a blit that copies no rows and leaves no error; any other code
    // returns kGdiError.
    return static_cast<int32_t>(*e == 0 ? 0 : spooler::win::kGdiError);
  }
  const uint16_t depth = info ? info->biBitCount : 0;
  // PNG data takes a path of its own because it has no rows, depth or palette to check.
  if (d->pageOpen && bits && info && info->biSize == 40 &&
      info->biCompression == spooler::win::kBiPNG) {
    // A PNG goes only to a driver that declared it, bottom-up, whole.
    FakePrinter* p = findPrinter(d->printer);
    const auto* b = static_cast<const char*>(bits);
    // The order matters: biSizeImage is checked to be at least 8 before 8 bytes of `bits` are
    // read. The height must be positive here, while plain bitmaps below need a negative one.
    if (!p || !p->acceptsPng || info->biBitCount != 0 || info->biWidth != srcWidth ||
        info->biHeight != srcHeight || info->biSizeImage < 8 || xSrc != 0 || ySrc != 0 ||
        std::string(b, 8) != "\x89PNG\r\n\x1a\n") {
      setError(kErrInvalidParameter);
      return 0;
    }
    if (FakeJob* j = findJob(d->job)) {
      FakeBlit blit{xDest,     yDest, destWidth, destHeight, srcWidth,
                    srcHeight, *info, usage,     rop,        std::string(b, 4)};
      blit.bits = bits;
      blit.png.assign(b, info->biSizeImage);
      j->blits.push_back(std::move(blit));
    }
    return srcHeight;
  }
  // Accepts only a whole top-down image, hence the negative biHeight, of 1, 8 or 32 bits. The
  // colour count may be at most 2 for 1 bit, 256 for 8 bits and 0 for 32 bits.
  if (!d->pageOpen || !bits || !info || info->biSize != 40 ||
      (depth != 1 && depth != 8 && depth != 32) || info->biPlanes != 1 ||
      info->biWidth != srcWidth || info->biHeight != -srcHeight || xSrc != 0 || ySrc != 0 ||
      info->biClrUsed > (depth < 32 ? (1u << depth) : 0u)) {
    setError(kErrInvalidParameter);
    return 0;
  }
  FakeJob* j = findJob(d->job);
  if (j) {
    // Rows of a DIB are padded to whole 32-bit words.
    const size_t stride = (static_cast<size_t>(srcWidth) * depth + 31) / 32 * 4;
    const size_t size = stride * static_cast<size_t>(srcHeight);
    FakeBlit b{
        xDest,     yDest, destWidth, destHeight, srcWidth,
        srcHeight, *info, usage,     rop,        std::string(static_cast<const char*>(bits), 4)};
    // The colour table follows the header (all 2^depth entries when
    // biClrUsed is 0).
    if (depth < 32) {
      const size_t n = info->biClrUsed != 0 ? info->biClrUsed : (size_t{1} << depth);
      b.palette.resize(n);
      // Reads n * 4 bytes right behind the 40-byte header, so the caller must pass header and
      // colour table as one block.
      std::memcpy(b.palette.data(), reinterpret_cast<const uint8_t*>(info) + 40, n * 4);
    }
    // Touch the last byte too: an image shorter than its header says shows
    // up under the address sanitizer.
    volatile char last = static_cast<const char*>(bits)[size - 1];
    (void)last;
    // The address is for comparing only. The pixels are copied on request, since whole pages would
    // take much memory; the first 4 bytes are recorded either way.
    b.bits = bits;
    if (keepPixels_) b.pixels.assign(static_cast<const char*>(bits), size);
    j->blits.push_back(std::move(b));
  }
  // Success is reported as the number of rows copied.
  return srcHeight;
}

int32_t FakeWinApi::ExtEscape(DcHandle dc, int32_t escape, int32_t cbInput, const void* in,
                              int32_t cbOutput, void* out) {
  std::lock_guard lock(mu_);
  auto e = enter("ExtEscape");
  DC* d = findDC(dc, "ExtEscape");
  if (!d) return 0;
  if (e) {
    setError(*e);
    return 0;  // as a driver that does not know the escape
  }
  FakePrinter* p = findPrinter(d->printer);
  // A printer that does not take PNG answers 0 to any escape, which means "not supported".
  if (!p || !p->acceptsPng) return 0;
  if (escape == spooler::win::kQueryEscSupport) {
    if (cbInput < 4 || !in) return 0;
    uint32_t asked;
    std::memcpy(&asked, in, 4);
    // The support query names another escape in its input, and only the PNG check is confirmed.
    return asked == spooler::win::kCheckPngFormat ? 1 : 0;
  }
  if (escape == spooler::win::kCheckPngFormat) {
    if (!in || cbInput < 8 || cbOutput < 4 || !out) return -1;
    // The verdict goes to `out`: 1 if the data starts with the PNG signature, otherwise 0. The
    // return value of 1 only says that the check ran, so callers must read both.
    uint32_t ok = std::string(static_cast<const char*>(in), 8) == "\x89PNG\r\n\x1a\n";
    std::memcpy(out, &ok, 4);
    return 1;
  }
  return 0;
}

int32_t FakeWinApi::GetDeviceCaps(DcHandle dc, int32_t index) {
  std::lock_guard lock(mu_);
  enter("GetDeviceCaps");
  DC* d = findDC(dc, "GetDeviceCaps");
  if (!d) return 0;
  FakePrinter* p = findPrinter(d->printer);
  if (!p) return 0;
  switch (index) {
    case spooler::win::kLogPixelsX:
      // The devmode's print quality wins over the printer's dpi, but only if its field flag is set
      // and the value is positive. 600 is returned as it is, while a negative value, which in a
      // DEVMODE names a quality level and not a dpi, falls back to p->dpi.
      if (d->devmode && (DevmodeFields(*d->devmode) & spooler::win::devmode::kFieldPrintQuality)) {
        int16_t q = DevmodeShort(*d->devmode, spooler::win::devmode::kPrintQuality);
        if (q > 0) return q;
      }
      return p->dpi;
    case spooler::win::kHorzRes:
      return p->horzRes;
    case spooler::win::kVertRes:
      return p->vertRes;
    default:
      return 0;
  }
}

}  // namespace qb::testing
