// A burst of jobs over four printers, one of whose driver calls never return:
// a real Agent against the in-process local test service and the FakeSpooler,
// where "Printer 4" hangs (FakeSpooler::HangPrinter) from the start.
//   1. N raw jobs of 1 KiB dispatched round-robin over the four printers as
//      fast as the session takes them: every job of a healthy printer must end
//      "succeeded" and every job of the hung one "failed" with the time-out
//      text, each exactly once;
//   2. the hung printer is released and 10 more jobs are dispatched to it:
//      every one must end "succeeded";
//   3. a job already reported "failed" whose submission returns after the
//      release must be deleted from the spooler, never left to print.
// Prints one table and exits non-zero when any expectation fails.
//
// The job guard (AgentTiming::spoolTimeout) is shortened so that a run takes
// seconds; the product's is 3m0s. Status polling is shortened to 100 ms (the
// product's 2 s would only add one poll interval to every "succeeded").
//
// Usage: qb_hung_printer_burst [jobs=1000] [guard_seconds=5]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/json.h"
#include "base/strings.h"
#include "proc_status.h"
#include "support/spooler_fake.h"
#include "support/test_service.h"

using namespace std::chrono;
using qb::agent::Agent;
using qb::agent::Client;

namespace {

constexpr int kPrinters = 4;
const char* const kHungPrinter = "Printer 4";
constexpr int kJobsAfterRelease = 10;
// Second finals are looked for this long after the last expected one.
constexpr milliseconds kDuplicateWindow{1000};

std::string printerName(int i) {
  return "Printer " + std::to_string(i % kPrinters + 1);
}

std::string dispatch(const std::string& id, const std::string& printer) {
  return R"({"type":"job.dispatch","data":{"job_id":")" + id + R"(","printer_id":"p-)" + printer +
         R"(","printer_system_name":")" + printer +
         R"(","copies":1,"content":{"format":"raw","inline":true}}})";
}

// 1 KiB that names its job, so a submission tells which job it carries.
std::string document(const std::string& id) {
  std::string doc = id + "\n";
  doc.resize(1024, 'x');
  return doc;
}

struct Outcome {
  std::string status;  // of the first final report
  std::string code, message;
  // When the benchmark read the report from the service's record; the
  // figures' times end here.
  steady_clock::time_point at;
  int finals = 0;
};

// Reads the agent's job reports and keeps every job's first final one.
class Reports {
 public:
  explicit Reports(std::shared_ptr<qb::testing::WsPeer> peer) : peer_(std::move(peer)) {}

  // Reads until every job of `ids` has a final report or `deadline` passes;
  // whether they all did.
  bool WaitFinal(const std::vector<std::string>& ids, steady_clock::time_point deadline) {
    for (;;) {
      bool all = std::all_of(ids.begin(), ids.end(),
                             [&](const std::string& id) { return outcomes_[id].finals > 0; });
      if (all) return true;
      auto left = deadline - steady_clock::now();
      if (left <= nanoseconds::zero()) return false;
      readOne(std::min(duration_cast<milliseconds>(left) + milliseconds(1), milliseconds(200)));
    }
  }
  // Reads whatever comes for `window` (second finals show up here).
  void Drain(milliseconds window) {
    auto end = steady_clock::now() + window;
    while (steady_clock::now() < end) {
      readOne(duration_cast<milliseconds>(end - steady_clock::now()) + milliseconds(1));
    }
  }
  const Outcome& Of(const std::string& id) { return outcomes_[id]; }
  // Final reports beyond the first, over every job.
  int Duplicates() const {
    int n = 0;
    for (const auto& [id, o] : outcomes_) n += std::max(0, o.finals - 1);
    return n;
  }

 private:
  void readOne(milliseconds timeout) {
    auto msg = peer_->WaitForMessage(
        [](const std::string& m) { return m.find(R"("job.status")") != std::string::npos; },
        timeout);
    if (!msg) return;
    auto parsed = qb::base::ParseJSON(*msg);
    if (!parsed.ok() || !parsed->contains("data") || !(*parsed)["data"].is_object()) return;
    const auto& data = (*parsed)["data"];
    std::string status = data.value("status", "");
    if (status != "succeeded" && status != "failed") return;
    Outcome& o = outcomes_[data.value("job_id", "")];
    if (o.finals++ > 0) return;
    o.status = status;
    o.at = steady_clock::now();
    if (data.contains("error") && data["error"].is_object()) {
      o.code = data["error"].value("code", "");
      o.message = data["error"].value("message", "");
    }
  }

  std::shared_ptr<qb::testing::WsPeer> peer_;
  std::map<std::string, Outcome> outcomes_;
};

double msSince(steady_clock::time_point start, steady_clock::time_point t) {
  return duration<double, std::milli>(t - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  seconds guard(argc > 2 ? std::atoi(argv[2]) : 5);
  if (jobs < kPrinters || guard.count() < 1) {
    std::fprintf(stderr, "usage: qb_hung_printer_burst [jobs>=4] [guard_seconds>=1]\n");
    return 2;
  }
  const std::string timeoutText = "The job did not reach the local spooler within " +
                                  qb::base::FormatDuration(guard) +
                                  "; a driver or network call appears to be stuck.";

  qb::testing::TestService svc;
  auto spooler = std::make_shared<qb::testing::FakeSpooler>();
  std::vector<qb::spooler::DiscoveredPrinter> printers;
  for (int i = 0; i < kPrinters; ++i) printers.push_back({printerName(i), "online", std::nullopt});
  spooler->SetPrinters(printers);
  spooler->HangPrinter(kHungPrinter);

  std::vector<std::string> healthy, hung;
  std::map<std::string, std::string> jobOfDocument;
  for (int i = 0; i < jobs; ++i) {
    std::string id = "burst-" + std::to_string(i);
    (printerName(i) == kHungPrinter ? hung : healthy).push_back(id);
    svc.SetJobContent(id, document(id));
    jobOfDocument[document(id)] = id;
  }
  std::vector<std::string> afterRelease;
  for (int i = 0; i < kJobsAfterRelease; ++i) {
    afterRelease.push_back("after-release-" + std::to_string(i));
    svc.SetJobContent(afterRelease.back(), document(afterRelease.back()));
  }

  auto silent = qb::base::Logger::New([](std::string_view) {});
  auto agent = Agent::New(Client::New(svc.BaseURL(), "tok", "bench"), spooler, silent);
  qb::agent::AgentTiming timing;
  timing.spoolTimeout = guard;
  timing.spoolPollInterval = milliseconds(100);
  agent->SetTimingForTesting(timing);
  auto ctx = qb::base::Context::WithCancel(qb::base::Context::Background());
  // Run ends by cancellation at the end; its error says only that.
  std::thread runner([&] { (void)agent->Run(ctx); });
  auto peer = svc.WaitForConnection();
  if (!peer) {
    std::fprintf(stderr, "agent did not connect\n");
    return 1;
  }
  Reports reports(peer);
  qb::bench::ThreadSampler sampler;
  long threadsBefore = qb::bench::ThreadsNow();
  long residentBefore = qb::bench::ResidentKiB();

  // 1. The burst.
  auto start = steady_clock::now();
  for (int i = 0; i < jobs; ++i) peer->Send(dispatch("burst-" + std::to_string(i), printerName(i)));
  double dispatchedMs = msSince(start, steady_clock::now());
  std::vector<std::string> all = healthy;
  all.insert(all.end(), hung.begin(), hung.end());
  // Generous: the hung printer's lane stalls at once, so its waiting jobs
  // fail one limit after its last call began, and the rest are final soon
  // after the last dispatch.
  bool allFinal = reports.WaitFinal(all, start + 2 * guard + seconds(60));
  reports.Drain(kDuplicateWindow);
  long burstPeakThreads = sampler.PeakThreads();
  // Resident memory once the burst is over; its peak over the whole run is
  // the kernel's own (VmHWM; on Windows the peak working set).
  long burstFinalResident = qb::bench::ResidentKiB();

  int healthySucceeded = 0, hungTimedOut = 0;
  steady_clock::time_point lastHealthy = start, lastHung = start;
  for (const auto& id : healthy) {
    const Outcome& o = reports.Of(id);
    if (o.status != "succeeded") continue;
    ++healthySucceeded;
    lastHealthy = std::max(lastHealthy, o.at);
  }
  for (const auto& id : hung) {
    const Outcome& o = reports.Of(id);
    if (o.status != "failed" || o.code != "spool_error" || o.message != timeoutText) continue;
    ++hungTimedOut;
    lastHung = std::max(lastHung, o.at);
  }
  // Calls of the hung printer waiting in the fake now: the threads that
  // printer holds.
  int blockedAtEndOfBurst = spooler->Blocked(kHungPrinter);
  // The first job that ended otherwise than expected, for the reader.
  std::string unexpected;
  for (const auto& id : all) {
    const Outcome& o = reports.Of(id);
    bool isHung = std::find(hung.begin(), hung.end(), id) != hung.end();
    bool expected =
        isHung ? o.status == "failed" && o.message == timeoutText : o.status == "succeeded";
    if (expected) continue;
    unexpected =
        id + ": " +
        (o.finals ? o.status + " " + o.code + " " + o.message : std::string("no final report"));
    break;
  }

  // 2. The hung printer's calls return; it prints again.
  sampler.Restart();
  spooler->ReleasePrinter(kHungPrinter);
  auto released = steady_clock::now();
  for (const auto& id : afterRelease) peer->Send(dispatch(id, kHungPrinter));
  reports.WaitFinal(afterRelease, released + seconds(60));
  int releasedSucceeded = 0;
  steady_clock::time_point lastReleased = released;
  for (const auto& id : afterRelease) {
    const Outcome& o = reports.Of(id);
    if (o.status != "succeeded") continue;
    ++releasedSucceeded;
    lastReleased = std::max(lastReleased, o.at);
  }

  // 3. Submissions to the hung printer of burst jobs reported "failed": its
  // calls return only after the release, so each came late and must be
  // deleted.
  auto lateSubmissions = [&] {
    std::vector<std::string> handles;
    for (const auto& s : spooler->Submissions()) {
      auto it = jobOfDocument.find(s.content);
      if (s.req.PrinterSystemName == kHungPrinter && it != jobOfDocument.end() &&
          reports.Of(it->second).status == "failed") {
        handles.push_back(s.handle);
      }
    }
    return handles;
  };
  auto undeleted = [&] {
    auto cancelled = spooler->Cancelled();
    std::set<std::string> gone(cancelled.begin(), cancelled.end());
    int n = 0;
    for (const auto& h : lateSubmissions()) n += gone.count(h) ? 0 : 1;
    return n;
  };
  spooler->WaitFor([&] { return undeleted() == 0; }, seconds(10));
  reports.Drain(kDuplicateWindow);
  long releasePeakThreads = sampler.PeakThreads();
  size_t late = lateSubmissions().size();
  int lateUndeleted = undeleted();
  int duplicates = reports.Duplicates();

  spooler->ReleaseAll();
  ctx->Cancel();
  runner.join();
  bool stopped = agent->Shutdown(seconds(30));

  bool okHealthy = healthySucceeded == static_cast<int>(healthy.size());
  bool okHung = hungTimedOut == static_cast<int>(hung.size());
  bool okDuplicates = duplicates == 0;
  bool okReleased = releasedSucceeded == kJobsAfterRelease;
  bool okLate = lateUndeleted == 0;
  auto verdict = [](bool ok) { return ok ? "ok" : "FAILED"; };

  std::printf(
      "%d raw jobs of 1 KiB round-robin over %d printers, \"%s\" hung from the start; job guard "
      "%s (the product uses 3m0s), status poll 100 ms\n",
      jobs, kPrinters, kHungPrinter, qb::base::FormatDuration(guard).c_str());
  std::printf("the burst's dispatches were queued for the session in %.0f ms%s\n", dispatchedMs,
              allFinal ? "" : "; some jobs had no final report within 2 guards + 60 s");
  if (!unexpected.empty()) std::printf("first unexpected outcome: %s\n", unexpected.c_str());
  std::printf("\n");
  std::printf("| measure | result | expected | |\n|---|---|---|---|\n");
  std::printf("| healthy jobs \"succeeded\" | %d of %zu | all | %s |\n", healthySucceeded,
              healthy.size(), verdict(okHealthy));
  std::printf("| burst start to the last healthy \"succeeded\" | %.0f ms | | |\n",
              msSince(start, lastHealthy));
  std::printf("| hung-printer jobs \"failed\" with the time-out text | %d of %zu | all | %s |\n",
              hungTimedOut, hung.size(), verdict(okHung));
  std::printf("| burst start to the last of those \"failed\" | %.0f ms | about the guard | |\n",
              msSince(start, lastHung));
  std::printf("| hung-printer calls blocked at the end of the burst | %d | | |\n",
              blockedAtEndOfBurst);
  std::printf("| second final reports (whole run, %lld ms past each phase) | %d | 0 | %s |\n",
              static_cast<long long>(kDuplicateWindow.count()), duplicates, verdict(okDuplicates));
  std::printf(
      "| threads before the burst, at peak during it (sampled every %lld ms) | %ld, %ld | "
      "| |\n",
      static_cast<long long>(qb::bench::ThreadSampler::kEvery.count()), threadsBefore,
      burstPeakThreads);
  std::printf(
      "| resident memory before, at peak (whole run), after the burst | %.1f, %.1f, %.1f "
      "MiB | | |\n",
      residentBefore / 1024.0, qb::bench::PeakResidentKiB() / 1024.0, burstFinalResident / 1024.0);
  std::printf(
      "| after the release: jobs to the released printer \"succeeded\" | %d of %d | all | "
      "%s |\n",
      releasedSucceeded, kJobsAfterRelease, verdict(okReleased));
  std::printf("| release to the last of those \"succeeded\" | %.0f ms | | |\n",
              msSince(released, lastReleased));
  std::printf("| threads at peak after the release | %ld | | |\n", releasePeakThreads);
  std::printf(
      "| failed burst jobs spooled after the release, left undeleted | %zu, %d | -, 0 | "
      "%s |\n",
      late, lateUndeleted, verdict(okLate));
  if (!stopped) std::printf("\nthe agent's tasks had not ended 30 s after Shutdown\n");
  return okHealthy && okHung && okDuplicates && okReleased && okLate && stopped ? 0 : 1;
}
