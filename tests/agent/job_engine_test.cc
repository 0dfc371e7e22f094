// The job engine under faults: a printer whose driver calls never return or
// return late, cancels at every step, a backlog of staged documents, a ledger
// that forgot a job, a printer deleted under its jobs, a crash's leftovers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "agent_harness.h"
#include "base/file.h"

namespace qb::agent {
namespace {

using namespace std::chrono_literals;
using qb::testing::Reply;

#if defined(__SANITIZE_THREAD__)
constexpr int kBurstJobs = 200;  // ThreadSanitizer runs every access tenfold slower
#else
constexpr int kBurstJobs = 1000;
#endif

std::string messageMatching(qb::testing::WsPeer& peer,
                            const std::function<bool(const std::string&)>& match) {
  for (const auto& m : peer.Messages()) {
    if (match(m)) return m;
  }
  return "";
}

// One printer whose every call hangs, three healthy ones, a burst over all
// four: every healthy job succeeds, every job of the hung printer fails at
// its guard, the threads stay within each printer's share, and once the
// hung calls return the printer prints again.
TEST(JobEngineTest, OneHungPrinterHoldsBackNoOther) {
  AgentTiming timing = fastTiming();
  timing.spoolTimeout = 5s;
  AgentHarness h(timing);
  const std::vector<std::string> printers = {"Hung", "A", "B", "C"};
  h.spooler->SetPrinterNames(printers);
  h.spooler->HangPrinter("Hung");
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);

  std::atomic<bool> sampling{true};
  std::atomic<int> mostThreads{0};
  std::thread sampler([&] {
    while (sampling) {
      int n = h.agent->LaneThreadsForTesting();
      if (n > mostThreads) mostThreads = n;
      std::this_thread::sleep_for(2ms);
    }
  });

  for (int i = 0; i < kBurstJobs; ++i) {
    std::string id = "j" + std::to_string(i);
    h.svc.SetJobContent(id, "label " + id);
    peer->Send(dispatchMessage(id, "", printers[i % printers.size()]));
  }
  auto finals = [&] {
    auto c = statusCounts(*peer);
    int n = 0;
    for (auto& [key, count] : c) {
      if (key.second == "succeeded" || key.second == "failed") n += count;
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return finals() >= kBurstJobs; }, 120s)) << finals();
  auto counts = statusCounts(*peer);
  for (int i = 0; i < kBurstJobs; ++i) {
    std::string id = "j" + std::to_string(i);
    bool hung = i % printers.size() == 0;
    std::string want = hung ? "failed" : "succeeded";
    std::string never = hung ? "succeeded" : "failed";
    EXPECT_EQ(counts[std::make_pair(id, want)], 1) << id;
    EXPECT_EQ(counts[std::make_pair(id, never)], 0) << id;
    if (hung) {
      EXPECT_EQ(counts[std::make_pair(id, std::string("sent"))], 0) << id;
    }
  }
  auto failed = peer->WaitForMessage(statusOf("j0", "failed"));
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("The job did not reach the local spooler within 5s; a driver or network "
                         "call appears to be stuck."),
            std::string::npos)
      << *failed;
  // Four submission threads a printer, one each for its status queries and
  // its deletions, and the lanes of the guards and the tracker's reports.
  EXPECT_LE(mostThreads.load(), 4 * 4 + 2 * 4 + 2);
  EXPECT_EQ(h.spooler->EverBlocked("Hung"), 4) << "jobs past their guard reached the spooler";

  // The hung calls return: their late jobs are deleted, and the printer
  // takes new jobs again.
  h.spooler->ReleasePrinter("Hung");
  for (int i = 0; i < 3; ++i) {
    std::string id = "after" + std::to_string(i);
    h.svc.SetJobContent(id, "x");
    peer->Send(dispatchMessage(id, "", "Hung"));
  }
  EXPECT_TRUE(WaitReported(*peer, JobIDs("after", 3), "succeeded"));
  EXPECT_TRUE(h.spooler->WaitFor([&] { return h.spooler->Cancelled().size() == 4; }));
  sampling = false;
  sampler.join();
  EXPECT_TRUE(h.spooler->WaitFor([&] { return h.staging.Files().empty(); }));
}

// A printer whose status queries hang delays only its own jobs' reports: the
// others are followed to their end meanwhile, and its jobs are lost after
// ten polls past the query's limit.
TEST(JobEngineTest, AHungStatusQueryDelaysOnlyItsPrinter) {
  AgentTiming timing = fastTiming();
  timing.statusTimeout = 100ms;
  AgentHarness h(timing);
  h.spooler->SetPrinters({{"Slow", "online", std::nullopt}, {"Fast", "online", std::nullopt}});
  h.spooler->SetDefaultStatus(spooler::SpoolStatus::kPending);
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  h.svc.SetJobContent("slow", "x");
  peer->Send(dispatchMessage("slow", "", "Slow"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("slow", "sent")));
  ASSERT_TRUE(h.spooler->WaitFor([&] { return h.spooler->StatusCalls("1:Slow") > 0; }));
  h.spooler->HangPrinter("Slow");
  ASSERT_TRUE(h.spooler->WaitFor([&] { return h.spooler->Blocked("Slow") == 1; }));

  h.svc.SetJobContent("fast", "x");
  peer->Send(dispatchMessage("fast", "", "Fast"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("fast", "sent")));
  h.spooler->ScriptStatus("2:Fast", {spooler::SpoolStatus::kPrinting, spooler::SpoolStatus::kDone});
  EXPECT_TRUE(WaitReported(*peer, {"fast"}, "succeeded"));

  ASSERT_TRUE(WaitReported(*peer, {"slow"}, "failed"));
  auto lost = messageMatching(*peer, statusOf("slow", "failed"));
  EXPECT_NE(lost.find("Lost track of the job in the local spooler: status query of printer "
                      "\\\"Slow\\\" did not return within 100ms"),
            std::string::npos)
      << lost;
  EXPECT_EQ(h.spooler->EverBlocked("Slow"), 1) << "queries piled up behind the hung one";
  h.spooler->ReleaseAll();
}

// Nothing goes out for a job after its cancel, whichever step it was at,
// and a job cancelled before it reached the spooler never reaches it.
TEST(JobEngineTest, ACancelAtAnyStepSendsNothingAfterIt) {
  AgentTiming timing = fastTiming();
  timing.jobWorkersPerPrinter = 1;
  AgentHarness h(timing);
  h.spooler->SetPrinters({{"Busy", "online", std::nullopt}, {"Label Printer", "online", {}}});
  // "Busy" holds its one thread with a submission that waits for the test.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<int> busySubmits{0};
  h.spooler->SetSubmitHook(
      [&, released](const base::ContextPtr&,
                    const spooler::SubmitRequest& req) -> base::Result<std::string> {
        if (req.PrinterSystemName == "Busy" && busySubmits++ == 0) released.wait();
        static std::atomic<int> n{100};
        return std::to_string(++n) + ":" + req.PrinterSystemName;
      });
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  // "holder" takes the thread before "waiting" is dispatched: downloads
  // run side by side, and the first to land would take it.
  h.svc.SetJobContent("holder", "x");
  peer->Send(dispatchMessage("holder", "", "Busy"));
  ASSERT_TRUE(h.spooler->WaitFor([&] { return busySubmits == 1; }));
  // "waiting" is downloaded and waits for Busy's thread; cancelled there.
  h.svc.SetJobContent("waiting", "x");
  peer->Send(dispatchMessage("waiting", "", "Busy"));
  ASSERT_TRUE(h.svc.WaitForRequest([](const qb::testing::RecordedRequest& r) {
    return r.target == "/v1/agent/jobs/waiting/content";
  }));
  ASSERT_TRUE(h.WaitCurrentStatus([](const Status& s) { return s.ActiveJobs == 2; }));
  // Its document is staged beside the holder's; it then only waits for the thread.
  ASSERT_TRUE(h.spooler->WaitFor([&] { return h.staging.Files().size() == 2; }));
  peer->Send(R"({"type":"job.cancel","data":{"job_id":"waiting"}})");
  ASSERT_TRUE(h.WaitCurrentStatus([](const Status& s) { return s.ActiveJobs == 1; }));

  // A tracked job cancelled while its printer's status query is running:
  // the query's answer ("done") is not acted on.
  h.spooler->SetDefaultStatus(spooler::SpoolStatus::kPending);
  h.svc.SetJobContent("querying", "x");
  peer->Send(dispatchMessage("querying"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("querying", "sent")));
  h.spooler->DelayPrinter("Label Printer", 300ms);
  ASSERT_TRUE(h.spooler->WaitFor([&] {
    for (const auto& sub : h.spooler->Submissions()) {
      if (sub.req.PrinterSystemName == "Label Printer" && h.spooler->StatusCalls(sub.handle) > 0)
        return true;
    }
    return false;
  }));
  h.spooler->SetDefaultStatus(spooler::SpoolStatus::kDone);
  std::this_thread::sleep_for(150ms);  // a query with the answer "done" is on its way
  peer->Send(R"({"type":"job.cancel","data":{"job_id":"querying"}})");
  ASSERT_TRUE(h.spooler->WaitFor([&] { return h.spooler->Cancelled().size() == 1; }));

  release->set_value();
  ASSERT_TRUE(peer->WaitForMessage(statusOf("holder", "succeeded")));
  // A canary through the same printer: once it is done, "waiting" had its turn.
  h.svc.SetJobContent("canary", "x");
  peer->Send(dispatchMessage("canary", "", "Busy"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("canary", "succeeded")));
  h.spooler->DelayPrinter("Label Printer", 0ms);

  for (const auto& sub : h.spooler->Submissions()) {
    EXPECT_NE(sub.content, "") << sub.handle;
  }
  EXPECT_EQ(busySubmits, 2) << "the job cancelled while it waited reached the spooler";
  auto counts = statusCounts(*peer);
  for (const auto& [key, n] : counts) {
    EXPECT_NE(key.first, "waiting") << key.second;
    if (key.first == "querying") {
      EXPECT_EQ(key.second, "sent");
    }
  }
}

// Jobs queued for a stuck printer keep their documents on disk; past the
// staging bound further downloads wait, yet another printer's job is still
// fetched and printed, and the waiting downloads resume as the queue drains.
TEST(JobEngineTest, StagedDocumentsAreBoundedWithoutHoldingBackOtherPrinters) {
  AgentTiming timing = fastTiming();
  timing.jobWorkersPerPrinter = 1;
  timing.stagingLimit = 50;
  AgentHarness h(timing);
  h.spooler->SetPrinterNames({"Hung", "Label Printer"});
  h.spooler->HangPrinter("Hung");
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  const std::string doc(100, 'd');
  auto fetched = [&](const std::string& id) {
    for (const auto& r : h.svc.Requests()) {
      if (r.path == "/v1/agent/jobs/" + id + "/content") return true;
    }
    return false;
  };
  // h0 is submitting (stuck), its 100 bytes staged: over the bound.
  h.svc.SetJobContent("h0", doc);
  peer->Send(dispatchMessage("h0", "", "Hung"));
  ASSERT_TRUE(h.spooler->WaitFor([&] { return h.spooler->Blocked("Hung") == 1; }));
  for (int i = 1; i < 4; ++i) {
    std::string id = "h" + std::to_string(i);
    h.svc.SetJobContent(id, doc);
    peer->Send(dispatchMessage(id, "", "Hung"));
  }
  h.svc.SetJobContent("other", doc);
  peer->Send(dispatchMessage("other"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("other", "succeeded")));
  EXPECT_FALSE(fetched("h1") || fetched("h2") || fetched("h3")) << "downloads went past the bound";

  h.spooler->ReleasePrinter("Hung");
  EXPECT_TRUE(WaitReported(*peer, JobIDs("h", 4), "succeeded"));
  EXPECT_TRUE(h.spooler->WaitFor([&] { return h.staging.Files().empty(); }));
}

// A job whose printer was deleted under it vanished with the printer's
// queue: nothing says it printed, so it fails, naming the printer.
TEST(JobEngineTest, AJobGoneWithItsPrinterFails) {
  AgentHarness h;
  h.svc.SetJobContent("orphan", "x");
  h.spooler->ScriptStatus("1:Label Printer",
                          {spooler::SpoolStatus::kPending, spooler::SpoolStatus::kRemoved});
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  peer->Send(dispatchMessage("orphan"));
  auto failed = peer->WaitForMessage(statusOf("orphan", "failed"));
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find(R"({"code":"spool_error","message":"The printer \"Label Printer\" was )"
                         R"(removed from the local spooler before the job printed."})"),
            std::string::npos)
      << *failed;
}

// A staged document that a crashed run left in the temporary folder goes at
// the next start; a fresh one, another program's file and a folder stay.
TEST(JobEngineTest, StagedDocumentsLeftByACrashGoAtStart) {
  AgentHarness h;
  namespace fs = std::filesystem;
  auto make = [&](const std::string& name) {
    auto path = fs::u8path(h.staging.Path()) / name;
    std::ofstream(path) << "left";
    return path;
  };
  auto old = make("qbjob-123456");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(2));
  make("qbjob-999999");  // written a moment ago: possibly another agent's
  auto foreign = make("report.pdf");
  fs::last_write_time(foreign, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::create_directory(fs::u8path(h.staging.Path()) / "qbjob-dir");

  h.Start();
  ASSERT_TRUE(h.Connected());
  auto files = h.staging.Files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"qbjob-999999", "qbjob-dir", "report.pdf"}));
}

// A printer that is slow but works keeps every job, however long its queue:
// a job's limit counts its own work, not its wait for the printer's turn.
// Twenty jobs of half a second each through two threads take five seconds,
// more than the three-second limit of any one of them.
TEST(JobEngineTest, ASlowPrinterFailsNoJobThatWaitsForItsTurn) {
  AgentTiming timing = fastTiming();
  timing.spoolTimeout = 3s;
  timing.jobWorkersPerPrinter = 2;
  AgentHarness h(timing);
  h.spooler->SetPrinterNames({"Slow"});
  h.spooler->DelayPrinter("Slow", 500ms);
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  constexpr int kJobs = 20;
  for (const auto& id : JobIDs("s", kJobs)) {
    h.svc.SetJobContent(id, "label " + id);
    peer->Send(dispatchMessage(id, "", "Slow"));
  }
  EXPECT_TRUE(WaitReported(*peer, JobIDs("s", kJobs), "succeeded", 60s));
  for (const auto& id : JobIDs("s", kJobs)) EXPECT_EQ(countReported(*peer, id, "failed"), 0) << id;
  EXPECT_EQ(h.spooler->Submissions().size(), size_t(kJobs));
}

// Only a printer the spooler lists gets a lane: a burst of jobs for names it
// does not know fails at once, costs no thread per name and few listings,
// and a printer added since the last listing is found by a fresh one.
TEST(JobEngineTest, OnlyListedPrintersGetALane) {
  AgentHarness h;
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  int listingsBefore = h.spooler->ListCalls();
  std::atomic<bool> sampling{true};
  std::atomic<int> mostThreads{0};
  std::thread sampler([&] {
    while (sampling) {
      mostThreads = std::max(mostThreads.load(), h.agent->LaneThreadsForTesting());
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kGhosts = 200;
  for (const auto& id : JobIDs("g", kGhosts)) peer->Send(dispatchMessage(id, "", "ghost-" + id));
  EXPECT_TRUE(WaitReported(*peer, JobIDs("g", kGhosts), "failed"));
  sampling = false;
  sampler.join();
  auto failed = peer->WaitForMessage(statusOf("g7", "failed"));
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find(R"({"code":"spool_error","message":"The local spooler rejected the job: )"
                         R"(printer \"ghost-g7\" is not one of this computer's printers"})"),
            std::string::npos)
      << *failed;
  EXPECT_TRUE(h.spooler->Submissions().empty());
  for (const auto& r : h.svc.Requests()) {
    EXPECT_EQ(r.path.find("/content"), std::string::npos) << "fetched for no printer: " << r.path;
  }
  EXPECT_LE(mostThreads.load(), 4) << "threads for printers that do not exist";
  EXPECT_LT(h.spooler->ListCalls() - listingsBefore, kGhosts / 4) << "one listing per unknown name";

  h.spooler->SetPrinterNames({"Label Printer", "Added"});
  h.svc.SetJobContent("new", "x");
  peer->Send(dispatchMessage("new", "", "Added"));
  EXPECT_TRUE(WaitReported(*peer, {"new"}, "succeeded"));
}

// A disk that is slow to say how much room it has holds up no job: the free
// space is read off the jobs' paths, and the last figure (or the bound)
// serves meanwhile.
TEST(JobEngineTest, ASlowFreeSpaceQueryHoldsUpNoJob) {
  // Before the harness: the agent's disk lane may still be in the query
  // until the harness has shut it down.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> queries{0};
  AgentHarness h;
  h.agent->SetFreeSpaceForTesting([&](const std::string&) -> base::Result<int64_t> {
    ++queries;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return int64_t{1} << 40;
  });
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  for (const auto& id : JobIDs("d", 6)) {
    h.svc.SetJobContent(id, std::string(4096, 'x'));
    peer->Send(dispatchMessage(id));
  }
  EXPECT_TRUE(WaitReported(*peer, JobIDs("d", 6), "succeeded"));
  EXPECT_GE(queries.load(), 1) << "the free space was never asked for";
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace qb::agent
