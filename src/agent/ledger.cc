#include "agent/ledger.h"

#include <array>
#include <cstdio>

#include "base/json.h"
#include "base/mutex.h"

namespace qb::agent {

using base::Error;
using base::Json;

namespace {

constexpr int kLedgerMode = 0600;

uint32_t crc32(std::string_view data) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::string line(const Json& record) {
  std::string json = base::EncodeJSON(record);
  char sum[9];
  std::snprintf(sum, sizeof sum, "%08x", crc32(json));
  return std::string(sum) + " " + json + "\n";
}

// The JSON of a line whose checksum matches, or nothing.
std::optional<Json> parseLine(std::string_view l) {
  if (l.size() < 10 || l[8] != ' ') return std::nullopt;
  uint32_t want = 0;
  for (int i = 0; i < 8; ++i) {
    char ch = l[i];
    int v = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    if (v < 0) return std::nullopt;
    want = want << 4 | static_cast<uint32_t>(v);
  }
  std::string_view json = l.substr(9);
  if (crc32(json) != want) return std::nullopt;
  auto parsed = base::ParseJSON(json);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return std::move(parsed).value();
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<gateway::JobStatusData> decodeOutcome(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  gateway::JobStatusData d;
  d.JobID = text(j, "job_id");
  d.Status = text(j, "status");
  if (d.JobID.empty() || d.Status.empty()) return std::nullopt;
  auto e = j.find("error");
  if (e != j.end() && e->is_object())
    d.Error = gateway::JobStatusError{text(*e, "code"), text(*e, "message")};
  auto c = j.find("completion_confidence");
  if (c != j.end() && c->is_string()) d.CompletionConfidence = c->get<std::string>();
  return d;
}

Json record(const char* op, const std::string& jobID, int64_t at) {
  Json r = Json::object();
  r["op"] = op;
  r["job_id"] = jobID;
  r["at"] = at;
  return r;
}

}  // namespace

std::string LedgerPathFor(const std::string& configPath) {
  return base::JoinPath(base::DirName(configPath), "jobs.ledger");
}

Ledger::Ledger(Private, std::string path, base::LoggerPtr logger, LedgerLimits limits)
    : path_(std::move(path)), logger_(std::move(logger)), limits_(limits) {}

base::Result<std::unique_ptr<Ledger>> Ledger::Open(const std::string& path,
                                                   const base::LoggerPtr& logger,
                                                   LedgerLimits limits) {
  auto l = std::make_unique<Ledger>(Private{}, path, logger, limits);
  std::string data;
  if (base::FileSize(path)) {
    auto read = base::ReadFile(path);
    if (!read.ok()) return Error::Wrap("ledger", read.error());
    data = std::move(read).value();
  }
  int damaged = 0;
  std::string_view rest = data;
  base::MutexLock io(l->ioMu_);  // nobody else sees the ledger yet
  base::MutexLock lock(l->mu_);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    if (end == std::string_view::npos) {  // a torn last append
      ++damaged;
      break;
    }
    auto rec = parseLine(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    if (!rec || !l->apply(*rec)) ++damaged;
  }
  if (damaged > 0) {
    logger->Warn("ledger: skipped damaged records", {{"path", path}, {"records", damaged}});
  }
  l->dropExpiredLocked(nowMs());
  lock.Unlock();
  if (Error err = l->compactIoLocked()) return Error::Wrap("ledger", err);
  return l;
}

bool Ledger::apply(const Json& r) {
  std::string op = text(r, "op");
  std::string id = text(r, "job_id");
  if (id.empty()) return false;
  auto atIt = r.find("at");
  int64_t at = atIt != r.end() && atIt->is_number_integer() ? atIt->get<int64_t>() : 0;
  auto it = jobs_.find(id);
  if (op == "accepted") {
    if (it != jobs_.end()) {
      // Already known by its cancel or outcome: the acceptance adds the printer.
      if (it->second.second.printer.empty()) it->second.second.printer = text(r, "printer");
      return true;
    }
    auto& entry = jobs_[id];
    entry.first = ++order_;
    entry.second = LedgerJob{id, text(r, "printer")};
    entry.second.updatedMs = at;
    return true;
  }
  // An outcome or a cancel stands on its own: it is what a repeated dispatch
  // must be answered with. Marks and handles follow an accepted record; for a
  // job dropped since, they are no longer of interest.
  if (it == jobs_.end()) {
    if (op == "spooled" || op == "flushed" || op == "cancelled") return true;
    if (op != "final" && op != "cancel") return false;
    it = jobs_.emplace(id, std::make_pair(uint64_t{0}, LedgerJob{})).first;
    it->second.second.jobID = id;
  }
  LedgerJob& j = it->second.second;
  j.updatedMs = at;
  it->second.first = ++order_;
  if (op == "spooled") {
    std::string handle = text(r, "handle");
    if (handle.empty()) return false;
    j.handle = handle;
    return true;
  }
  if (op == "final") {
    auto o = r.find("outcome");
    auto outcome = o != r.end() ? decodeOutcome(*o) : std::nullopt;
    if (!outcome) return false;
    j.outcome = std::move(outcome);
    j.flushed = false;
    return true;
  }
  if (op == "cancel") {
    if (!j.cancelled) j.cancelPending = true;
    j.cancelled = true;
    return true;
  }
  if (op == "flushed" || op == "cancelled") {
    bool& mark = op == "flushed" ? j.flushed : j.cancelled;
    if (op == "cancelled") {
      bool wasPending = j.cancelPending;
      j.cancelPending = false;
      if (wasPending) mark = false;  // the cancel now done: counted as finished below
    }
    if (mark) return true;  // a mark written twice (deferred, then rewritten)
    mark = true;
    delivered_.push_back(id);
    while (delivered_.size() > limits_.maxFinished) {
      auto old = jobs_.find(delivered_.front());
      delivered_.pop_front();
      if (old != jobs_.end() &&
          ((old->second.second.cancelled && !old->second.second.cancelPending) ||
           old->second.second.flushed)) {
        jobs_.erase(old);
      }
    }
    return true;
  }
  return false;
}

void Ledger::dropExpiredLocked(int64_t now) {
  const int64_t oldest = now - limits_.retention.count();
  for (auto it = jobs_.begin(); it != jobs_.end();) {
    const LedgerJob& j = it->second.second;
    // An outcome not yet delivered stays, however old.
    bool droppable = (j.cancelled && !j.cancelPending) || (j.outcome && j.flushed);
    if (droppable && j.updatedMs < oldest) {
      it = jobs_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Ledger::encodeLocked() const {
  std::map<uint64_t, const LedgerJob*> ordered;
  for (const auto& [id, entry] : jobs_) ordered.emplace(entry.first, &entry.second);
  std::string out;
  for (const auto& [order, j] : ordered) {
    Json a = record("accepted", j->jobID, j->updatedMs);
    a["printer"] = j->printer;
    out += line(a);
    if (j->handle) {
      Json s = record("spooled", j->jobID, j->updatedMs);
      s["handle"] = *j->handle;
      out += line(s);
    }
    if (j->outcome) {
      Json f = record("final", j->jobID, j->updatedMs);
      f["outcome"] = gateway::ToJSON(*j->outcome);
      out += line(f);
    }
    if (j->flushed) out += line(record("flushed", j->jobID, j->updatedMs));
    if (j->cancelled) {
      out += line(record(j->cancelPending ? "cancel" : "cancelled", j->jobID, j->updatedMs));
    }
  }
  return out;
}

Error Ledger::compactIoLocked() {
  std::string data;
  {
    base::MutexLock lock(mu_);
    data = encodeLocked();
    // Everything the table holds is in `data`, deferred marks included.
    deferred_.clear();
  }
  // Windows renames over a file only when its handles allow it; the one held
  // here goes first (a sync still running elsewhere keeps its own).
  file_.reset();
  Error err = base::WriteFileAtomically(path_, data, kLedgerMode);
  // Failed or not, appends go on to whatever file is there now.
  auto file = base::AppendFile::Open(path_, kLedgerMode);
  if (!file.ok()) return file.error();
  file_ = std::move(file).value();
  if (err) {
    compactAt_ = std::max(compactAt_, 2 * size_);  // not again on every append
    return err;
  }
  size_ = static_cast<int64_t>(data.size());
  // A ledger whose live records alone fill the bound is not rewritten on
  // every append.
  compactAt_ = std::max(limits_.compactAbove, 2 * size_);
  return Error();
}

Error Ledger::writeIoLocked(const std::string& l) {
  if (!file_) return Error::New("ledger " + path_ + " is not open");
  std::vector<std::string> deferred;
  {
    base::MutexLock lock(mu_);
    deferred.swap(deferred_);
  }
  std::string out;
  for (const auto& d : deferred) out += d;
  out += l;
  if (Error err = file_->Append(out)) return err;
  size_ += static_cast<int64_t>(out.size());
  return Error();
}

void Ledger::releaseIo() {
  for (;;) {
    ioMu_.unlock();
    // A mark deferred while the file was held is written by whoever holds
    // it next; if nobody does, by us.
    {
      base::MutexLock lock(mu_);
      if (deferred_.empty()) return;
    }
    if (!ioMu_.try_lock()) return;  // the holder writes it
    if (Error err = writeIoLocked("")) {
      logger_->Warn("ledger: record failed", {{"step", "flushed"}, {"error", err}});
    }
  }
}

Error Ledger::append(const Json& r, bool sync) {
  std::string l = line(r);
  std::shared_ptr<base::AppendFile> file;
  {
    ioMu_.lock();  // released by releaseIo
    if (Error err = writeIoLocked(l)) {
      releaseIo();
      return err;
    }
    bool compact = false;
    {
      base::MutexLock lock(mu_);
      apply(r);
      if (size_ > compactAt_) {
        dropExpiredLocked(nowMs());
        compact = true;
      }
    }
    if (compact) {
      if (Error err = compactIoLocked()) {
        logger_->Warn("ledger: compaction failed", {{"error", err}});
      }
    }
    file = file_;
    releaseIo();
  }
  // Outside the locks: a slow disk holds up this record's owner only.
  return sync && file ? file->Sync() : Error();
}

Error Ledger::Accepted(const std::string& jobID, const std::string& printer) {
  Json r = record("accepted", jobID, nowMs());
  r["printer"] = printer;
  return append(r, true);
}

Error Ledger::Spooled(const std::string& jobID, const std::string& handle) {
  Json r = record("spooled", jobID, nowMs());
  r["handle"] = handle;
  return append(r, true);
}

Error Ledger::Final(const gateway::JobStatusData& outcome) {
  Json r = record("final", outcome.JobID, nowMs());
  r["outcome"] = gateway::ToJSON(outcome);
  return append(r, true);
}

Error Ledger::Flushed(const std::string& jobID) {
  Json r = record("flushed", jobID, nowMs());
  std::string l = line(r);
  {
    base::MutexLock lock(mu_);
    apply(r);
    deferred_.push_back(std::move(l));
  }
  // Written now if the file is free; else its holder writes it on its way
  // out (releaseIo looks again after each release).
  if (!ioMu_.try_lock()) return Error();
  Error err = writeIoLocked("");
  releaseIo();
  return err;
}

Error Ledger::CancelRequested(const std::string& jobID) {
  return append(record("cancel", jobID, nowMs()), true);
}

Error Ledger::Cancelled(const std::string& jobID) {
  return append(record("cancelled", jobID, nowMs()), true);
}

std::vector<LedgerJob> Ledger::Jobs() const {
  base::MutexLock lock(mu_);
  std::map<uint64_t, LedgerJob> ordered;
  for (const auto& [id, entry] : jobs_) ordered.emplace(entry.first, entry.second);
  std::vector<LedgerJob> out;
  out.reserve(ordered.size());
  for (auto& [order, j] : ordered) out.push_back(std::move(j));
  return out;
}

std::optional<LedgerJob> Ledger::Find(const std::string& jobID) const {
  base::MutexLock lock(mu_);
  auto it = jobs_.find(jobID);
  if (it == jobs_.end()) return std::nullopt;
  return it->second.second;
}

int64_t Ledger::SizeForTesting() const {
  base::MutexLock io(ioMu_);
  return size_;
}

}  // namespace qb::agent
