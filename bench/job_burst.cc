// Job throughput and latency of a real Agent against the local test service
// and a spooler that completes every job at once:
//   1. a burst of 1,000 raw jobs of 1 KiB: every job must end "succeeded"
//      exactly once, nothing lost or duplicated;
//   2. dispatch-to-"sent" latency for 1 KiB (median, p99) and 50 MiB (median,
//      slowest) documents;
//   3. peak resident memory and the most threads alive at once, sampled every
//      5 ms on a thread of the benchmark's.
// Every job's final reports are counted for one more second after the last
// job's first, so that a late second final shows as a duplicate.
// Usage: qb_job_burst [jobs=1000] [large_jobs=5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "proc_status.h"
#include "support/spooler_fake.h"
#include "support/test_service.h"

using namespace std::chrono;
using qb::agent::Agent;
using qb::agent::Client;

namespace {

std::string jobIdIn(const std::string& msg) {
  auto at = msg.find("\"job_id\":\"");
  if (at == std::string::npos) return "";
  at += 10;
  return msg.substr(at, msg.find('"', at) - at);
}

std::string dispatch(const std::string& id) {
  return R"({"type":"job.dispatch","data":{"job_id":")" + id +
         R"(","printer_system_name":"Bench","copies":1,"content":{"format":"raw","inline":true}}})";
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Run {
  std::vector<double> sentMs;
  int succeeded = 0, duplicates = 0, other = 0;
};

// Second finals are looked for this long after every job has its first.
constexpr milliseconds kDuplicateWindow{1000};

Run runJobs(qb::testing::TestService& svc, qb::testing::WsPeer& peer, const std::string& prefix,
            int count, size_t size) {
  std::string doc(size, 'x');
  for (int i = 0; i < count; ++i) svc.SetJobContent(prefix + std::to_string(i), doc);
  std::map<std::string, steady_clock::time_point> sentAt;
  std::map<std::string, int> finals;
  Run run;
  auto start = steady_clock::now();
  for (int i = 0; i < count; ++i) peer.Send(dispatch(prefix + std::to_string(i)));
  int done = 0;
  std::optional<steady_clock::time_point> lingerUntil;
  for (;;) {
    if (done == count && !lingerUntil) lingerUntil = steady_clock::now() + kDuplicateWindow;
    auto wait = lingerUntil ? duration_cast<milliseconds>(*lingerUntil - steady_clock::now())
                            : milliseconds(seconds(120));
    if (wait <= milliseconds::zero()) break;
    auto msg = peer.WaitForMessage(
        [](const std::string& m) { return m.find("job.status") != std::string::npos; }, wait);
    // The window ended, or 120 s passed without a report: a stuck burst,
    // which the counts then show.
    if (!msg) break;
    std::string id = jobIdIn(*msg);
    if (msg->find(R"("status":"sent")") != std::string::npos) {
      sentAt.emplace(id, steady_clock::now());
    } else {
      bool succeeded = msg->find(R"("status":"succeeded")") != std::string::npos;
      if (!succeeded && msg->find(R"("status":"failed")") == std::string::npos) continue;
      if (++finals[id] > 1) {
        ++run.duplicates;
        continue;
      }
      ++done;
      ++(succeeded ? run.succeeded : run.other);
    }
  }
  // Dispatches go out in one burst, so latency counts from the burst's start.
  for (auto& [id, at] : sentAt)
    run.sentMs.push_back(duration<double, std::milli>(at - start).count());
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
  int large = argc > 2 ? std::atoi(argv[2]) : 5;

  qb::testing::TestService svc;
  auto spooler = std::make_shared<qb::testing::FakeSpooler>();
  spooler->SetPrinters({{"Bench", "online", std::nullopt}});
  auto silent = qb::base::Logger::New([](std::string_view) {});
  auto agent = Agent::New(Client::New(svc.BaseURL(), "tok", "bench"), spooler, silent);
  auto ctx = qb::base::Context::WithCancel(qb::base::Context::Background());
  // Run ends by cancellation at the end of the burst; its error says only that.
  std::thread runner([&] { (void)agent->Run(ctx); });
  auto peer = svc.WaitForConnection();
  if (!peer) {
    std::fprintf(stderr, "agent did not connect\n");
    return 1;
  }

  qb::bench::ThreadSampler sampler;
  Run small = runJobs(svc, *peer, "small-", jobs, 1024);
  long burstPeakThreads = sampler.PeakThreads();
  std::printf(
      "burst of %d raw jobs of 1 KiB: %d succeeded, %d duplicate finals, %d failed, "
      "%zu submitted to the spooler\n",
      jobs, small.succeeded, small.duplicates, small.other, spooler->Submissions().size());
  std::printf(
      "  dispatch-to-sent: median %.1f ms, p99 %.1f ms, last %.1f ms (from the start of the "
      "burst)\n",
      percentile(small.sentMs, 0.5), percentile(small.sentMs, 0.99), percentile(small.sentMs, 1.0));
  std::printf("  most threads alive during the burst %ld (sampled every %lld ms)\n",
              burstPeakThreads, static_cast<long long>(qb::bench::ThreadSampler::kEvery.count()));

  std::vector<double> largeMs;
  for (int i = 0; i < large; ++i) {
    Run one = runJobs(svc, *peer, "large-" + std::to_string(i) + "-", 1, 50 * 1024 * 1024);
    largeMs.insert(largeMs.end(), one.sentMs.begin(), one.sentMs.end());
  }
  std::printf(
      "%d jobs of 50 MiB one after another: dispatch-to-sent median %.1f ms, slowest %.1f ms\n",
      large, percentile(largeMs, 0.5), percentile(largeMs, 1.0));
  std::printf(
      "peak resident memory %ld KiB (agent, and the in-process test service and fake "
      "spooler, which keep every document they serve or receive), most threads alive %ld\n",
      qb::bench::PeakResidentKiB(), sampler.PeakThreads());
  ctx->Cancel();
  runner.join();
  bool ok = small.succeeded == jobs && small.duplicates == 0 && small.other == 0;
  return ok ? 0 : 1;
}
