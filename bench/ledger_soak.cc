// Months of jobs in minutes: a real Agent with its job ledger runs 100,000
// raw jobs, a window of them at a time, and the process's resident memory
// after 1,000 jobs is compared with that after all of them. The session is
// an in-process connection that only counts, the spooler finishes every job
// at once, and the documents come over HTTP from the standalone test service
// in a process of its own, so nothing here but the agent keeps what it is
// given.
// Usage: qb_ledger_soak <qb-test-service> [jobs=100000] [window=64]
//                       [delivered outcomes kept=1000]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/ledger.h"
#include "base/file.h"
#include "proc_status.h"

using namespace std::chrono;
using qb::base::ContextPtr;
using qb::base::Error;

namespace {

// Finishes every job as soon as it is asked.
class DoneSpooler : public qb::spooler::Spooler {
 public:
  Error Cancel(const ContextPtr&, const std::string&) override { return Error(); }
  qb::base::Result<std::vector<qb::spooler::DiscoveredPrinter>> ListPrinters(
      const ContextPtr&) override {
    return std::vector<qb::spooler::DiscoveredPrinter>{{"Soak", "online", std::nullopt}};
  }
  qb::base::Result<qb::spooler::SpoolStatus> Status(const ContextPtr&,
                                                    const std::string&) override {
    // Reports done on the first status query, so a job needs no second poll to finish.
    return qb::spooler::SpoolStatus::kDone;
  }
  qb::base::Result<std::string> Submit(const ContextPtr&,
                                       const qb::spooler::SubmitRequest&) override {
    // Handles run "1:Soak", "2:Soak" and so on; the atomic counter keeps them distinct even if
    // submissions overlap on several threads.
    return std::to_string(++next_) + ":Soak";
  }

 private:
  std::atomic<long> next_{0};
};

// The service's end of the session: hands out dispatches, counts outcomes.
class CountingConn : public qb::transport::WsConn {
 public:
  // Never blocks, whatever the queue's length. The bound comes from main, which queues at most one
  // window of messages and then waits for their outcomes.
  void Dispatch(std::string msg) {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_.push_back(std::move(msg));
    cv_.notify_all();
  }
  // Waits until `n` jobs in all have ended.
  bool WaitFinished(long n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The target is a running total since the start, not a count for one batch. Failed jobs count
    // too, so a failure does not stall the run; false means the total was not reached within 120
    // s.
    return cv_.wait_for(lock, seconds(120), [&] { return succeeded_ + failed_ >= n; });
  }
  long Succeeded() {
    std::lock_guard<std::mutex> lock(mu_);
    return succeeded_;
  }
  long Failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failed_;
  }

  qb::base::Result<std::string> Read(const ContextPtr& ctx) override {
    std::unique_lock<std::mutex> lock(mu_);
    while (inbox_.empty()) {
      // Checked only when the inbox is empty, so messages already queued are still handed out
      // after a close.
      if (ctx->Done() || closed_) return Error::New("closed");
      // Cancelling the context does not signal cv_, so the wait is cut into 50 ms slices to notice
      // it; a dispatch or an abort wakes it at once.
      cv_.wait_for(lock, milliseconds(50));
    }
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }
  Error Write(const ContextPtr&, std::string_view text, milliseconds) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Matches the raw text, so it relies on the agent writing its JSON without a space after the
    // colon. Every other message is dropped and nothing is stored, which keeps this end's memory
    // flat during the measurement.
    if (text.find(R"("status":"succeeded")") != std::string_view::npos) ++succeeded_;
    if (text.find(R"("status":"failed")") != std::string_view::npos) ++failed_;
    cv_.notify_all();
    return Error();
  }
  void Close(int, const std::string&) override { Abort(); }
  void Abort() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  // Guards all the fields below. Read waits on cv_ for messages and WaitFinished for counts, hence
  // notify_all everywhere: notify_one could wake the waiter whose condition has not changed.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  long succeeded_ = 0, failed_ = 0;
  bool closed_ = false;
};

// A wrapper the agent owns, so the bench keeps its own reference.
class ConnRef : public qb::transport::WsConn {
 public:
  explicit ConnRef(std::shared_ptr<CountingConn> c) : c_(std::move(c)) {}
  qb::base::Result<std::string> Read(const ContextPtr& ctx) override { return c_->Read(ctx); }
  Error Write(const ContextPtr& ctx, std::string_view t, milliseconds l) override {
    return c_->Write(ctx, t, l);
  }
  void Close(int code, const std::string& r) override { c_->Close(code, r); }
  void Abort() override { c_->Abort(); }

 private:
  std::shared_ptr<CountingConn> c_;
};

// Starts the service with its output sent to the file `out` and polls that file for the address it
// announces, for about 30 s (300 tries, 100 ms apart). Returns an empty string if none appears.
// The caller owns the process in `pid` and has to end it.
std::string startService(const std::string& binary, pid_t* pid, const std::string& out) {
  *pid = fork();
  if (*pid == 0) {
    std::freopen(out.c_str(), "w", stdout);
    execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit, unlike exit, does not flush stdio buffers or run exit
    // handlers copied from the parent.
    _exit(127);
  }
  for (int i = 0; i < 300; ++i) {
    auto text = qb::base::ReadFile(out);
    auto at = text.ok() ? text->find("listening on ") : std::string::npos;
    // Requires the line's end as well, since a poll may catch the line half written and yield a
    // truncated address.
    if (at != std::string::npos && text->find('\n', at) != std::string::npos) {
      // 13 is the length of "listening on "; the address runs from there to the next space or line
      // end.
      std::string rest = text->substr(at + 13);
      return rest.substr(0, rest.find_first_of(" \r\n"));
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: qb_ledger_soak <qb-test-service> [jobs] [window]\n");
    return 2;
  }
  const long jobs = argc > 2 ? std::atol(argv[2]) : 100000;
  const long window = argc > 3 ? std::atol(argv[3]) : 64;
  qb::agent::LedgerLimits limits;
  // Without this argument the default limit in LedgerLimits stays in force.
  if (argc > 4) limits.maxFinished = static_cast<size_t>(std::atol(argv[4]));

  // In $TMPDIR, which should be on the disk whose flushes are to be measured.
  std::string dirTemplate = qb::base::JoinPath(qb::base::TempDir(), "qb-soak-XXXXXX");
  // mkdtemp replaces the X's in place, so it needs the string's writable buffer.
  std::string dir = mkdtemp(dirTemplate.data());
  pid_t service = 0;
  std::string url = startService(argv[1], &service, dir + "/service.out");
  if (url.empty()) {
    std::fprintf(stderr, "the test service did not start\n");
    return 1;
  }
  std::string put = "curl -sS -X PUT --data-binary 'soak document' " + url +
                    "/_control/jobs/soak-doc/content >/dev/null";
  if (std::system(put.c_str()) != 0) return 1;
  // All jobs fetch this one document, so the number of jobs does not add to what the service
  // stores.
  const std::string docURL = url + "/v1/agent/jobs/soak-doc/content";

  auto silent = qb::base::Logger::New([](std::string_view) {});
  auto ledger = qb::agent::Ledger::Open(dir + "/jobs.ledger", silent, limits);
  if (!ledger.ok()) {
    std::fprintf(stderr, "%s\n", ledger.error().Message().c_str());
    return 1;
  }
  auto agent = qb::agent::Agent::New(qb::agent::Client::New(url, "tok", "soak"),
                                     std::make_shared<DoneSpooler>(), silent);
  qb::agent::AgentTiming timing;
  timing.inventoryPeriod = hours(1);
  timing.pingPeriod = hours(1);
  timing.spoolPollInterval = milliseconds(1);
  agent->SetTimingForTesting(timing);
  auto conn = std::make_shared<CountingConn>();
  agent->SetDialerForTesting(
      [conn](const ContextPtr&, const std::string&,
             const std::vector<std::pair<std::string, std::string>>&,
             size_t) -> qb::base::Result<std::unique_ptr<qb::transport::WsConn>> {
        // Each dial gets a new wrapper around the same CountingConn, so counts and queued
        // dispatches carry over from one session to the next.
        return std::unique_ptr<qb::transport::WsConn>(std::make_unique<ConnRef>(conn));
      });
  agent->UseLedger(std::shared_ptr<qb::agent::Ledger>(std::move(ledger).value()));
  auto ctx = qb::base::Context::WithCancel(qb::base::Context::Background());
  std::thread runner([&] { (void)agent->Run(ctx); });

  long rssAt1000 = 0;
  auto start = steady_clock::now();
  auto at1000 = start;
  // Works in closed batches: a new one starts only when all earlier jobs have ended. With 100,000
  // jobs and a window of 64 that is 1,562 full batches and a last one of 32.
  for (long sent = 0; sent < jobs;) {
    long batch = std::min(window, jobs - sent);
    for (long i = 0; i < batch; ++i, ++sent) {
      conn->Dispatch(
          R"({"type":"job.dispatch","data":{"job_id":"soak-)" + std::to_string(sent) +
          R"(","printer_system_name":"Soak","copies":1,"content":{"format":"raw","url":")" +
          docURL + R"("}}})");
    }
    if (!conn->WaitFinished(sent)) {
      std::fprintf(stderr, "stalled at %ld jobs (%ld succeeded, %ld failed)\n", sent,
                   conn->Succeeded(), conn->Failed());
      break;
    }
    // Checked between batches, so the baseline falls on the first batch end at or past 1,000: job
    // 1,024 with a window of 64. Zero marks it as not yet taken.
    if (rssAt1000 == 0 && sent >= 1000) {
      rssAt1000 = qb::bench::ProcStatusField("VmRSS:");
      at1000 = steady_clock::now();
    }
    // Picks the first batch end past each 10,000: with a window of 64, 10,048 leaves 48 and
    // prints, while 10,112 leaves 112 and does not.
    if (sent % 10000 < window && sent >= 10000) {
      std::printf("  %ld jobs: resident %ld KiB\n", sent, qb::bench::ProcStatusField("VmRSS:"));
      std::fflush(stdout);
    }
  }
  auto end = steady_clock::now();
  // Read before the shutdown below, while the agent still holds its state.
  long rssEnd = qb::bench::ProcStatusField("VmRSS:");
  auto size = qb::base::FileSize(dir + "/jobs.ledger");

  std::printf("%ld jobs: %ld succeeded, %ld failed\n", jobs, conn->Succeeded(), conn->Failed());
  std::printf("resident memory after 1,000 jobs %ld KiB, after %ld jobs %ld KiB (%+ld KiB)\n",
              rssAt1000, jobs, rssEnd, rssEnd - rssAt1000);
  std::printf("time per job %.3f ms (after the first 1,000: %.3f ms)\n",
              duration<double, std::milli>(end - start).count() / static_cast<double>(jobs),
              duration<double, std::milli>(end - at1000).count() /
                  static_cast<double>(std::max(1L, jobs - 1000)));
  std::printf("ledger %lld bytes\n", static_cast<long long>(size.value_or(-1)));

  // Order matters: the agent is stopped before its document service is ended and the directory
  // holding its ledger is removed.
  ctx->Cancel();
  runner.join();
  (void)agent->Shutdown(seconds(30));
  kill(service, SIGTERM);
  std::string rm = "rm -rf " + dir;
  (void)std::system(rm.c_str());
  return conn->Succeeded() == jobs ? 0 : 1;
}
