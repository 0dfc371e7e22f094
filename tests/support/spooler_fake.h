// An in-memory Spooler whose printers, submissions, job statuses, hangs and
// failures a test scripts. Thread-safe: the agent calls it from many tasks.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "spooler/spooler.h"

namespace qb::testing {

class FakeSpooler : public spooler::Spooler {
 public:
  struct Submission {
    spooler::SubmitRequest req;
    std::string content;  // the staged file's bytes as Submit saw them
    std::string handle;
  };
  using SubmitHook = std::function<base::Result<std::string>(const base::ContextPtr&,
                                                             const spooler::SubmitRequest&)>;

  void SetPrinters(std::vector<spooler::DiscoveredPrinter> printers) {
    std::lock_guard<std::mutex> lock(mu_);
    printers_ = std::move(printers);
    listError_ = base::Error();
  }
  // Online printers of these names, without capabilities.
  void SetPrinterNames(const std::vector<std::string>& names) {
    std::vector<spooler::DiscoveredPrinter> printers;
    for (const auto& n : names) printers.push_back({n, "online", std::nullopt});
    SetPrinters(std::move(printers));
  }
  void FailListPrinters(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    listError_ = std::move(err);
  }
  // Replaces the default submission (accept, handle "<n>:<printer>").
  void SetSubmitHook(SubmitHook hook) {
    std::lock_guard<std::mutex> lock(mu_);
    submitHook_ = std::move(hook);
  }
  // Answers for Status of a handle, one per query; the last one repeats.
  // Unscripted handles are done at once.
  void ScriptStatus(const std::string& handle,
                    std::vector<base::Result<spooler::SpoolStatus>> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    statuses_[handle] =
        std::deque<base::Result<spooler::SpoolStatus>>(answers.begin(), answers.end());
  }
  // A job an earlier process spooled with `tag` (FindByTag finds it, as it
  // finds every job submitted here).
  void AddTaggedJob(const std::string& printer, const std::string& tag, const std::string& handle) {
    std::lock_guard<std::mutex> lock(mu_);
    tagged_[{printer, tag}] = handle;
  }
  void SetDefaultStatus(spooler::SpoolStatus s) {
    std::lock_guard<std::mutex> lock(mu_);
    defaultStatus_ = s;
  }

  // Faults of one printer, as a stuck or slow driver shows them: from now on
  // every call that names `printer` (Submit, Status and Statuses of its
  // handles, Cancel, FindByTag) first waits `delay`, and with `hang` blocks
  // until ReleasePrinter. Neither heeds the call's context, as a driver call
  // does not.
  void HangPrinter(const std::string& printer) {
    std::lock_guard<std::mutex> lock(mu_);
    hung_.insert(printer);
  }
  void DelayPrinter(const std::string& printer, std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mu_);
    delays_[printer] = delay;
  }
  // Lets the printer's blocked calls return and later ones pass.
  void ReleasePrinter(const std::string& printer) {
    std::lock_guard<std::mutex> lock(mu_);
    hung_.erase(printer);
    cv_.notify_all();
  }
  // Calls of the printer blocked now, and blocked since the fake was made.
  int Blocked(const std::string& printer) {
    std::lock_guard<std::mutex> lock(mu_);
    return blocked_[printer];
  }
  int EverBlocked(const std::string& printer) {
    std::lock_guard<std::mutex> lock(mu_);
    return everBlocked_[printer];
  }
  // Releases every hung printer and waits until no call is blocked, so that
  // the fake can go; call before the agent's Shutdown.
  void ReleaseAll() {
    std::unique_lock<std::mutex> lock(mu_);
    hung_.clear();
    cv_.notify_all();
    cv_.wait(lock, [&] {
      for (const auto& [printer, n] : blocked_) {
        if (n > 0) return false;
      }
      return true;
    });
  }

  base::Result<std::vector<spooler::DiscoveredPrinter>> ListPrinters(
      const base::ContextPtr&) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++listCalls_;
    if (listError_) return listError_;
    return printers_;
  }

  base::Result<std::string> Submit(const base::ContextPtr& ctx,
                                   const spooler::SubmitRequest& req) override {
    fault(req.PrinterSystemName);
    SubmitHook hook;
    {
      std::lock_guard<std::mutex> lock(mu_);
      hook = submitHook_;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      int& n = submitting_[req.PrinterSystemName];
      ++n;
      ++submittingAll_;
      maxSubmittingAll_ = std::max(maxSubmittingAll_, submittingAll_);
      maxSubmitting_[req.PrinterSystemName] = std::max(maxSubmitting_[req.PrinterSystemName], n);
    }
    auto content = base::ReadFile(req.Path);
    base::Result<std::string> handle =
        hook ? hook(ctx, req) : base::Result<std::string>(nextHandle(req.PrinterSystemName));
    std::lock_guard<std::mutex> lock(mu_);
    --submitting_[req.PrinterSystemName];
    --submittingAll_;
    if (handle.ok()) {
      submissions_.push_back({req, content.ok() ? *content : std::string(), *handle});
      if (!req.Tag.empty()) tagged_[{req.PrinterSystemName, req.Tag}] = *handle;
    }
    cv_.notify_all();
    return handle;
  }

  base::Result<spooler::SpoolStatus> Status(const base::ContextPtr&,
                                            const std::string& handle) override {
    fault(printerOf(handle));
    std::lock_guard<std::mutex> lock(mu_);
    ++statusCalls_[handle];
    auto it = statuses_.find(handle);
    if (it == statuses_.end() || it->second.empty()) return defaultStatus_;
    auto answer = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return answer;
  }

  std::vector<base::Result<spooler::SpoolStatus>> Statuses(
      const base::ContextPtr& ctx, const std::vector<std::string>& handles) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++sweeps_;
    }
    return Spooler::Statuses(ctx, handles);
  }

  // The next `times` lookups by tag fail with `err` (-1: every one).
  void FailFindByTag(int times, base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    findFailures_ = times;
    findError_ = std::move(err);
  }
  int FindCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return findCalls_;
  }

  base::Result<std::optional<std::string>> FindByTag(const base::ContextPtr&,
                                                     const std::string& printer,
                                                     const std::string& tag) override {
    fault(printer);
    std::lock_guard<std::mutex> lock(mu_);
    ++findCalls_;
    if (findFailures_ != 0) {
      if (findFailures_ > 0) --findFailures_;
      return findError_;
    }
    auto it = tagged_.find({printer, tag});
    if (it == tagged_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  // Every deletion fails with `err` (none: they succeed again); failed ones
  // are counted, not recorded as deleted.
  void FailCancel(base::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    cancelError_ = std::move(err);
  }
  int FailedCancels() {
    std::lock_guard<std::mutex> lock(mu_);
    return failedCancels_;
  }

  base::Error Cancel(const base::ContextPtr&, const std::string& handle) override {
    fault(printerOf(handle));
    std::lock_guard<std::mutex> lock(mu_);
    if (cancelError_) {
      ++failedCancels_;
      cv_.notify_all();
      return cancelError_;
    }
    cancelled_.push_back(handle);
    cv_.notify_all();
    return base::Error();
  }

  std::vector<Submission> Submissions() {
    std::lock_guard<std::mutex> lock(mu_);
    return submissions_;
  }
  std::vector<std::string> Cancelled() {
    std::lock_guard<std::mutex> lock(mu_);
    return cancelled_;
  }
  int StatusCalls(const std::string& handle) {
    std::lock_guard<std::mutex> lock(mu_);
    return statusCalls_[handle];
  }
  // Calls of Statuses: one per sweep over the tracked jobs.
  int Sweeps() {
    std::lock_guard<std::mutex> lock(mu_);
    return sweeps_;
  }
  // The most submissions seen running at once, overall or to one printer.
  int MaxSubmitting(const std::string& printer = "") {
    std::lock_guard<std::mutex> lock(mu_);
    return printer.empty() ? maxSubmittingAll_ : maxSubmitting_[printer];
  }
  int ListCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return listCalls_;
  }
  // Waits until `pred` holds for the fake's records (or the time passes).
  bool WaitFor(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

 private:
  // Handles are "<n>:<printer>".
  static std::string printerOf(const std::string& handle) {
    auto colon = handle.find(':');
    return colon == std::string::npos ? std::string() : handle.substr(colon + 1);
  }
  void fault(const std::string& printer) {
    std::unique_lock<std::mutex> lock(mu_);
    auto delay = delays_.find(printer);
    if (delay != delays_.end() && delay->second.count() > 0) {
      auto d = delay->second;
      lock.unlock();
      std::this_thread::sleep_for(d);
      lock.lock();
    }
    if (!hung_.count(printer)) return;
    ++blocked_[printer];
    ++everBlocked_[printer];
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hung_.count(printer); });
    --blocked_[printer];
    cv_.notify_all();
  }

  std::string nextHandle(const std::string& printer) {
    std::lock_guard<std::mutex> lock(mu_);
    return std::to_string(++nextJob_) + ":" + printer;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<spooler::DiscoveredPrinter> printers_;
  base::Error listError_;
  SubmitHook submitHook_;
  std::map<std::string, std::deque<base::Result<spooler::SpoolStatus>>> statuses_;
  spooler::SpoolStatus defaultStatus_ = spooler::SpoolStatus::kDone;
  std::vector<Submission> submissions_;
  std::map<std::pair<std::string, std::string>, std::string> tagged_;  // (printer, tag) -> handle
  std::vector<std::string> cancelled_;
  std::map<std::string, int> statusCalls_;
  int sweeps_ = 0;
  std::map<std::string, int> submitting_, maxSubmitting_;
  int submittingAll_ = 0, maxSubmittingAll_ = 0;
  int listCalls_ = 0;
  int findFailures_ = 0, findCalls_ = 0;
  base::Error cancelError_;
  int failedCancels_ = 0;
  base::Error findError_;
  int nextJob_ = 0;
  std::set<std::string> hung_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, int> blocked_, everBlocked_;
};

}  // namespace qb::testing
