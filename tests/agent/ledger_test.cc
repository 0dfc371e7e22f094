// The job ledger on its own (records, damage, retention) and under an agent
// that starts again from it.
#include "agent/ledger.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "agent_harness.h"
#include "base/file.h"
#include "support/file_access.h"
#include "support/temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace qb::agent {
namespace {

using gateway::JobStatusData;
using namespace std::chrono_literals;

JobStatusData succeeded(const std::string& id) {
  return JobStatusData{id, "succeeded", std::nullopt, std::string("spooler")};
}
JobStatusData failed(const std::string& id) {
  return JobStatusData{id, "failed", gateway::JobStatusError{"spool_error", "Out of paper"},
                       std::nullopt};
}

// "id:handle:outcome:flushed" for each job, oldest first.
std::vector<std::string> summary(const Ledger& l) {
  std::vector<std::string> out;
  for (const auto& j : l.Jobs()) {
    out.push_back(j.jobID + ":" + j.handle.value_or("") + ":" +
                  (j.outcome ? j.outcome->Status : "") + ":" + (j.flushed ? "flushed" : "") +
                  (j.cancelled ? "cancelled" : ""));
  }
  return out;
}

class LedgerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Ledger> open(LedgerLimits limits = {}) {
    auto l = Ledger::Open(path, log.Logger(), limits);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    return l.ok() ? std::move(l).value() : nullptr;
  }
  // Three jobs at each of the steps that matter.
  void writeSteps() {
    auto l = open();
    ASSERT_FALSE(l->Accepted("a", "P1"));
    ASSERT_FALSE(l->Spooled("a", "1:P1"));
    ASSERT_FALSE(l->Final(succeeded("a")));
    ASSERT_FALSE(l->Flushed("a"));
    ASSERT_FALSE(l->Accepted("b", "P1"));
    ASSERT_FALSE(l->Spooled("b", "2:P1"));
    ASSERT_FALSE(l->Accepted("c", "P2"));
    ASSERT_FALSE(l->Final(failed("c")));
  }

  qb::testing::TempDir dir;
  std::string path = dir.Join("jobs.ledger");
  qb::testing::LogCapture log;
};

TEST_F(LedgerTest, KeepsEveryStepAcrossAReopen) {
  writeSteps();
  auto l = open();
  EXPECT_EQ(summary(*l),
            (std::vector<std::string>{"a:1:P1:succeeded:flushed", "b:2:P1::", "c::failed:"}));
  auto c = l->Find("c");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->printer, "P2");
  EXPECT_EQ(gateway::ToJSON(*c->outcome), gateway::ToJSON(failed("c")));
  EXPECT_FALSE(l->Find("d"));
  EXPECT_TRUE(log.Matching("ledger:").empty());
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

// A ledger left open to others (an older version, a restored backup) is the
// user's only once opened.
TEST_F(LedgerTest, OpeningMakesALooserFileTheUsersOnly) {
  writeSteps();
  std::string records = base::ReadFile(path).value();
  ASSERT_FALSE(base::RemoveFile(path));
  ASSERT_FALSE(base::WriteFile(path, records, 0644));
#ifndef _WIN32
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
#endif
  auto l = open();
  ASSERT_TRUE(l);
  qb::testing::ExpectUsersOnly(path);
  EXPECT_EQ(l->Jobs().size(), 3u);
}

// Power lost in the middle of a write: the file ends anywhere. Every record
// wholly before the cut is kept, and the ledger opens.
TEST_F(LedgerTest, ATornFileKeepsEveryCompleteRecord) {
  writeSteps();
  auto whole = base::ReadFile(path);
  ASSERT_TRUE(whole.ok());
  std::mt19937 rng(7);
  std::vector<size_t> cuts{0, 1, whole->size() - 1};
  for (int i = 0; i < 40; ++i) cuts.push_back(rng() % whole->size());
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    std::string kept = whole->substr(0, cut);
    ASSERT_FALSE(base::WriteFile(path, kept, 0600));
    size_t complete = 0;
    for (char ch : kept) complete += ch == '\n';
    bool torn = !kept.empty() && kept.back() != '\n';

    testing::LogCapture quiet;
    auto l = Ledger::Open(path, quiet.Logger());
    ASSERT_TRUE(l.ok()) << l.error().Message();
    EXPECT_EQ(quiet.Matching("ledger: skipped damaged records").size(), torn ? 1u : 0u);
    // Records in order: a accepted, spooled, final, flushed; b accepted,
    // spooled; c accepted, final.
    auto a = (*l)->Find("a");
    auto c = (*l)->Find("c");
    EXPECT_EQ(a.has_value(), complete >= 1);
    EXPECT_EQ(a && a->handle == std::optional<std::string>("1:P1"), complete >= 2);
    EXPECT_EQ(a && a->outcome.has_value(), complete >= 3);
    EXPECT_EQ(a && a->flushed, complete >= 4);
    EXPECT_EQ((*l)->Find("b").has_value(), complete >= 5);
    EXPECT_EQ(c.has_value(), complete >= 7);
    EXPECT_EQ(c && c->outcome.has_value(), complete >= 8);
    // Rewritten on open: the torn tail is gone, and appends land after it.
    ASSERT_FALSE((*l)->Accepted("d", "P1"));
    l->reset();
    auto again = Ledger::Open(path, quiet.Logger());
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE((*again)->Find("d"));
  }
}

TEST_F(LedgerTest, ACorruptRecordIsSkippedAndTheRestKept) {
  writeSteps();
  auto data = base::ReadFile(path);
  ASSERT_TRUE(data.ok());
  // One flipped byte inside the second job's spooled record.
  size_t at = data->find("\"2:P1\"");
  ASSERT_NE(at, std::string::npos);
  (*data)[at + 1] = '9';
  ASSERT_FALSE(base::WriteFile(path, *data, 0600));
  auto l = open();
  EXPECT_EQ(summary(*l),
            (std::vector<std::string>{"a:1:P1:succeeded:flushed", "b:::", "c::failed:"}));
  EXPECT_EQ(log.Matching("ledger: skipped damaged records").size(), 1u);
}

TEST_F(LedgerTest, DeliveredOutcomesBeyondTheLimitAreDroppedAndTheFileStaysSmall) {
  LedgerLimits limits;
  limits.maxFinished = 3;
  limits.compactAbove = 2000;
  auto l = open(limits);
  ASSERT_FALSE(l->Accepted("held", "P"));
  ASSERT_FALSE(l->Spooled("held", "1:P"));
  ASSERT_FALSE(l->Accepted("undelivered", "P"));
  ASSERT_FALSE(l->Final(failed("undelivered")));
  for (int i = 0; i < 200; ++i) {
    std::string id = "job-" + std::to_string(i);
    ASSERT_FALSE(l->Accepted(id, "P"));
    ASSERT_FALSE(l->Spooled(id, "9:P"));
    ASSERT_FALSE(l->Final(succeeded(id)));
    ASSERT_FALSE(l->Flushed(id));
  }
  EXPECT_LT(l->SizeForTesting(), 4000);
  // Jobs not final and outcomes not delivered stay whatever their age; of
  // the delivered ones, the last three.
  const std::vector<std::string> want{
      "held:1:P::", "undelivered::failed:", "job-197:9:P:succeeded:flushed",
      "job-198:9:P:succeeded:flushed", "job-199:9:P:succeeded:flushed"};
  EXPECT_EQ(summary(*l), want);
  l.reset();
  EXPECT_EQ(summary(*open(limits)), want);

  limits.retention = std::chrono::milliseconds(-1);  // everything delivered has expired
  auto reopened = open(limits);
  EXPECT_EQ(summary(*reopened), (std::vector<std::string>{"held:1:P::", "undelivered::failed:"}));
}

// An outcome or a cancel is what a repeated dispatch must be answered with,
// so neither is dropped for a missing acceptance; a cancel stays pending
// until its spooler job is known to be gone, and a cancel an older version
// wrote (after deleting) counts as done.
TEST_F(LedgerTest, OutcomesAndCancelsStandWithoutAnAcceptanceAndCancelsStayPendingUntilDone) {
  {
    auto l = open();
    ASSERT_FALSE(l->Final(failed("orphan")));
    ASSERT_FALSE(l->CancelRequested("stopped"));
    ASSERT_FALSE(l->Accepted("spooled", "P"));
    ASSERT_FALSE(l->Spooled("spooled", "4:P"));
    ASSERT_FALSE(l->CancelRequested("spooled"));
    ASSERT_FALSE(l->Cancelled("stopped"));
    ASSERT_FALSE(l->Accepted("old", "P"));
  }
  // A cancel as older versions wrote it: one record, once the deletion ran.
  auto line = [](const std::string& json) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : json) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    char sum[9];
    std::snprintf(sum, sizeof sum, "%08x", c ^ 0xFFFFFFFFu);
    return std::string(sum) + " " + json + "\n";
  };
  {
    auto file = base::AppendFile::Open(path, 0600);
    ASSERT_TRUE(file.ok());
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    ASSERT_FALSE((*file)->Append(
        line(R"({"op":"cancelled","job_id":"old","at":)" + std::to_string(now) + "}")));
  }

  auto l = open();
  auto orphan = l->Find("orphan");
  ASSERT_TRUE(orphan && orphan->outcome);
  EXPECT_EQ(orphan->outcome->Status, "failed");
  auto spooled = l->Find("spooled");
  ASSERT_TRUE(spooled);
  EXPECT_TRUE(spooled->cancelled && spooled->cancelPending);
  EXPECT_EQ(spooled->handle.value_or(""), "4:P");
  auto stopped = l->Find("stopped");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->cancelled && !stopped->cancelPending);
  auto old = l->Find("old");
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->cancelled && !old->cancelPending);
  EXPECT_TRUE(log.Matching("ledger:").empty());
}

// ---- an agent starting again from its ledger ----------------------------------

TEST(LedgerAgentTest, ARestartSendsUndeliveredOutcomesFollowsSpooledJobsAndPrintsNothingTwice) {
  qb::testing::TempDir dir;
  std::string path = dir.Join("jobs.ledger");
  {
    testing::LogCapture log;
    auto l = Ledger::Open(path, log.Logger());
    ASSERT_TRUE(l.ok());
    Ledger& w = **l;
    ASSERT_FALSE(w.Accepted("delivered", "Label Printer"));
    ASSERT_FALSE(w.Spooled("delivered", "1:Label Printer"));
    ASSERT_FALSE(w.Final(succeeded("delivered")));
    ASSERT_FALSE(w.Flushed("delivered"));
    ASSERT_FALSE(w.Accepted("undelivered", "Label Printer"));
    ASSERT_FALSE(w.Final(failed("undelivered")));
    ASSERT_FALSE(w.Accepted("held", "Label Printer"));
    ASSERT_FALSE(w.Spooled("held", "7:Label Printer"));
    ASSERT_FALSE(w.Accepted("interrupted", "Label Printer"));
    // Killed after the spooler took it and before the ledger heard so.
    ASSERT_FALSE(w.Accepted("unrecorded", "Label Printer"));
  }

  AgentHarness h;
  auto ledger = Ledger::Open(path, h.logs.Logger());
  ASSERT_TRUE(ledger.ok());
  std::shared_ptr<Ledger> shared = std::move(ledger).value();
  h.spooler->ScriptStatus("7:Label Printer",
                          {spooler::SpoolStatus::kPrinting, spooler::SpoolStatus::kDone});
  h.svc.SetJobContent("interrupted", "^XA^XZ");
  h.spooler->AddTaggedJob("Label Printer", "qbagent-job:unrecorded", "8:Label Printer");
  h.spooler->ScriptStatus("8:Label Printer",
                          {spooler::SpoolStatus::kPending, spooler::SpoolStatus::kDone});
  h.agent->UseLedger(shared);
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);

  // The outcome decided before the restart comes first (the spooled job may
  // have finished before the session started, and then its outcome is there
  // too); the spooled job is followed to its end without a new submission.
  auto first = peer->WaitForMessage();
  auto second = peer->WaitForMessage();
  ASSERT_TRUE(first && second);
  auto undelivered = statusOf("undelivered", "failed");
  EXPECT_TRUE(undelivered(*first) || undelivered(*second)) << *first << *second;
  auto heldDone = statusOf("held", "succeeded");
  EXPECT_TRUE(h.spooler->WaitFor([&] {
    for (const auto& m : peer->Messages()) {
      if (heldDone(m)) return true;
    }
    return false;
  }));
  for (const auto& m : peer->Messages()) {
    if (undelivered(m)) {
      EXPECT_NE(m.find("Out of paper"), std::string::npos);
    }
  }

  // Dispatched again: answered from the ledger, never printed again. Its
  // outcome was delivered before the restart: the start sends nothing of it.
  EXPECT_EQ(countReported(*peer, "delivered", "succeeded"), 0);
  peer->Send(dispatchMessage("delivered"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("delivered", "succeeded")));
  // Only a job that never reached the spooler is submitted again; one the
  // spooler holds under its tag is followed.
  peer->Send(dispatchMessage("unrecorded"));
  peer->Send(dispatchMessage("interrupted"));
  ASSERT_TRUE(peer->WaitForMessage(statusOf("interrupted", "succeeded")));
  EXPECT_TRUE(h.spooler->WaitFor([&] {
    for (const auto& m : peer->Messages()) {
      if (statusOf("unrecorded", "succeeded")(m)) return true;
    }
    return false;
  }));
  // What the start sent came before any answer: the repeat's answer is the
  // only one.
  EXPECT_EQ(countReported(*peer, "delivered", "succeeded"), 1);
  auto subs = h.spooler->Submissions();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].content, "^XA^XZ");
  EXPECT_EQ(subs[0].req.Tag, "qbagent-job:interrupted");
  auto unrecorded = shared->Find("unrecorded");
  ASSERT_TRUE(unrecorded);
  EXPECT_EQ(unrecorded->handle.value_or(""), "8:Label Printer");

  // What was delivered is marked so; delivered outcomes leave the job table.
  EXPECT_TRUE(h.spooler->WaitFor([&] {
    auto u = shared->Find("undelivered");
    auto i = shared->Find("interrupted");
    return u && u->flushed && i && i->flushed && i->handle;
  }));
  EXPECT_TRUE(h.WaitCurrentStatus([](const Status& s) { return s.ActiveJobs == 0; }));
}

// The ledger keeps delivered outcomes within a bound; a job dispatched again
// after the ledger forgot it is still recognised for the process's life and
// not printed again.
TEST(LedgerAgentTest, ARepeatedDispatchLongAfterDeliveryPrintsNothing) {
  qb::testing::TempDir dir;
  AgentHarness h;
  LedgerLimits limits;
  limits.maxFinished = 10;
  auto ledger = Ledger::Open(dir.Join("jobs.ledger"), h.logs.Logger(), limits);
  ASSERT_TRUE(ledger.ok());
  std::shared_ptr<Ledger> shared = std::move(ledger).value();
  h.agent->UseLedger(shared);
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  constexpr int kJobs = 40;
  for (int i = 0; i < kJobs; ++i) {
    std::string id = "r" + std::to_string(i);
    h.svc.SetJobContent(id, "x");
    peer->Send(dispatchMessage(id));
  }
  ASSERT_TRUE(WaitReported(*peer, JobIDs("r", kJobs), "succeeded"));
  // r0 is among the oldest deliveries, which the ledger drops past its bound.
  ASSERT_TRUE(h.spooler->WaitFor([&] {
    return shared->Jobs().size() <= 10 && !shared->Find("r0");
  })) << shared->Jobs().size();

  peer->Send(dispatchMessage("r0"));
  h.svc.SetJobContent("canary", "x");
  peer->Send(dispatchMessage("canary"));
  ASSERT_TRUE(WaitReported(*peer, {"canary"}, "succeeded"));
  EXPECT_EQ(h.spooler->Submissions().size(), size_t(kJobs) + 1);
  EXPECT_EQ(countReported(*peer, "r0", "succeeded"), 1);
}

std::shared_ptr<Ledger> openShared(const std::string& path, AgentHarness& h) {
  auto ledger = Ledger::Open(path, h.logs.Logger());
  EXPECT_TRUE(ledger.ok());
  return ledger.ok() ? std::shared_ptr<Ledger>(std::move(ledger).value()) : nullptr;
}

// A job that failed while it waited for a stuck printer never started, yet
// its outcome is kept: after a restart, its repeated dispatch is answered
// with it and nothing is printed.
TEST(LedgerAgentTest, AJobThatFailedBeforeItStartedKeepsItsOutcomeAcrossARestart) {
  qb::testing::TempDir dir;
  std::string path = dir.Join("jobs.ledger");
  {
    AgentTiming timing = fastTiming();
    timing.spoolTimeout = 1s;
    timing.jobWorkersPerPrinter = 1;
    AgentHarness h(timing);
    h.spooler->SetPrinterNames({"Hung"});
    h.spooler->HangPrinter("Hung");
    auto ledger = openShared(path, h);
    ASSERT_TRUE(ledger);
    h.agent->UseLedger(ledger);
    h.Start();
    auto peer = h.Connected();
    ASSERT_TRUE(peer);
    h.svc.SetJobContent("h0", "x");
    h.svc.SetJobContent("h1", "x");
    peer->Send(dispatchMessage("h0", "", "Hung"));
    ASSERT_TRUE(h.spooler->WaitFor([&] { return h.spooler->Blocked("Hung") == 1; }));
    peer->Send(dispatchMessage("h1", "", "Hung"));  // waits behind h0 for the one thread
    ASSERT_TRUE(WaitReported(*peer, {"h0", "h1"}, "failed"));
    auto h1 = ledger->Find("h1");
    ASSERT_TRUE(h1 && h1->outcome) << "the outcome of a job that never started was not kept";
    EXPECT_EQ(h1->outcome->Status, "failed");
    h.spooler->ReleaseAll();
  }
  AgentHarness h;
  h.spooler->SetPrinterNames({"Hung"});
  auto ledger = openShared(path, h);
  ASSERT_TRUE(ledger);
  h.agent->UseLedger(ledger);
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  peer->Send(dispatchMessage("h1", "", "Hung"));
  auto answer = peer->WaitForMessage(statusOf("h1", "failed"));
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("appears to be stuck"), std::string::npos) << *answer;
  EXPECT_TRUE(h.spooler->Submissions().empty());
}

// A cancel is kept from the moment it is accepted: a repeated dispatch gets
// no answer, before a restart as after it, and a spooler job whose deletion
// failed is deleted at the next start instead of being followed to a
// "succeeded" the service never wanted.
TEST(LedgerAgentTest, ACancelIsKeptAndItsDeletionFinishedAfterARestart) {
  qb::testing::TempDir dir;
  std::string path = dir.Join("jobs.ledger");
  std::string handle;
  auto canary = [](AgentHarness& h, qb::testing::WsPeer& peer, const std::string& id) {
    h.svc.SetJobContent(id, "x");
    peer.Send(dispatchMessage(id));
    return WaitReported(peer, {id}, "sent");
  };
  {
    AgentHarness h;
    h.spooler->SetDefaultStatus(spooler::SpoolStatus::kPending);
    h.spooler->FailCancel(base::Error::New("the spooler is restarting"));
    auto ledger = openShared(path, h);
    ASSERT_TRUE(ledger);
    h.agent->UseLedger(ledger);
    h.Start();
    auto peer = h.Connected();
    ASSERT_TRUE(peer);
    h.svc.SetJobContent("c", "x");
    peer->Send(dispatchMessage("c"));
    ASSERT_TRUE(peer->WaitForMessage(statusOf("c", "sent")));
    handle = h.spooler->Submissions().at(0).handle;
    peer->Send(R"({"type":"job.cancel","data":{"job_id":"c"}})");
    ASSERT_TRUE(h.spooler->WaitFor([&] {
      auto c = ledger->Find("c");
      return h.spooler->FailedCancels() == 1 && c && c->cancelled && c->cancelPending;
    }));

    peer->Send(dispatchMessage("c"));
    ASSERT_TRUE(canary(h, *peer, "k1"));
    EXPECT_EQ(countReported(*peer, "c", "sent"), 1) << "a cancelled job answered again";
  }
  AgentHarness h;
  h.spooler->AddTaggedJob("Label Printer", "qbagent-job:c", handle);
  auto ledger = openShared(path, h);
  ASSERT_TRUE(ledger);
  h.agent->UseLedger(ledger);
  h.Start();
  auto peer = h.Connected();
  ASSERT_TRUE(peer);
  EXPECT_TRUE(h.spooler->WaitFor([&] {
    auto c = ledger->Find("c");
    return c && !c->cancelPending && h.spooler->Cancelled() == std::vector<std::string>{handle};
  }));
  peer->Send(dispatchMessage("c"));
  ASSERT_TRUE(canary(h, *peer, "k2"));
  for (const auto& m : peer->Messages()) {
    EXPECT_EQ(m.find(R"("job_id":"c")"), std::string::npos) << m;
  }
  EXPECT_EQ(h.spooler->Submissions().size(), 1u) << "only the canary";
}

// An earlier process accepted the job and stopped before the spooler
// confirmed it. A spooler that cannot say for a while whether it has the
// job is asked again; one that cannot say within the job's limit fails the
// job instead of printing it a second time.
TEST(LedgerAgentTest, AResumedJobIsNeverSubmittedAgainWhenTheSpoolerCannotTell) {
  struct Case {
    const char* name;
    int failedLookups;  // -1: every one
    const char* outcome;
  };
  for (const Case& c : {Case{"a lookup that fails twice, then finds the job", 2, "succeeded"},
                        Case{"a lookup that keeps failing", -1, "failed"}}) {
    SCOPED_TRACE(c.name);
    qb::testing::TempDir dir;
    std::string path = dir.Join("jobs.ledger");
    AgentTiming timing = fastTiming();
    timing.spoolTimeout = 1s;
    AgentHarness h(timing);
    auto ledger = openShared(path, h);
    ASSERT_TRUE(ledger);
    ASSERT_FALSE(ledger->Accepted("r", "Label Printer"));
    h.spooler->AddTaggedJob("Label Printer", "qbagent-job:r", "5:Label Printer");
    h.spooler->FailFindByTag(c.failedLookups, base::Error::New("CUPS is not answering"));
    h.svc.SetJobContent("r", "x");
    h.agent->UseLedger(ledger);
    h.Start();
    auto peer = h.Connected();
    ASSERT_TRUE(peer);
    peer->Send(dispatchMessage("r"));
    auto outcome = peer->WaitForMessage(statusOf("r", c.outcome));
    ASSERT_TRUE(outcome);
    if (c.failedLookups < 0) {
      EXPECT_NE(outcome->find("Could not find out whether the local spooler already has the job "
                              "from an earlier attempt, so it was not submitted again: CUPS is "
                              "not answering"),
                std::string::npos)
          << *outcome;
    } else {
      EXPECT_EQ(h.spooler->FindCalls(), 3);
    }
    EXPECT_TRUE(h.spooler->Submissions().empty());
  }
}

}  // namespace
}  // namespace qb::agent
