// The CUPS spooler: its mappings on their own, then the real thing against a
// private cupsd (tests/support/cups_session.h) whose queues print to a
// loopback sink, so the tests check what actually reached the printer.
#include "spooler/cups/spooler_cups.h"
#include "spooler/cups/cups_job_options.h"
#include "spooler/cups/cups_queues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/scope.h"
#include "pdfrender/pdf_builder.h"
#include "spooler/cups/cups_spooler_fixture.h"
#include "support/cups_session.h"
#include "support/temp_dir.h"

namespace qb::spooler::cups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Options = std::vector<std::pair<std::string, std::string>>;

// ---- Mappings --------------------------------------------------------------

TEST(CupsMappingTest, JobStates) {
  // IPP job-state: 3 pending, 4 held, 5 processing, 6 stopped, 7 canceled,
  // 8 aborted, 9 completed.
  const std::vector<std::pair<int, SpoolStatus>> cases = {
      {3, SpoolStatus::kPending}, {4, SpoolStatus::kPending},  {5, SpoolStatus::kPrinting},
      {6, SpoolStatus::kPending}, {7, SpoolStatus::kCanceled}, {8, SpoolStatus::kAborted},
      {9, SpoolStatus::kDone},    {0, SpoolStatus::kPending},
  };
  for (const auto& [state, want] : cases) EXPECT_EQ(cupsJobStatus(state), want) << state;
}

TEST(CupsMappingTest, PrinterOffline) {
  struct Case {
    int state;  // 3 idle, 4 processing, 5 stopped
    bool accepting;
    std::string reasons;
    bool offline;
  };
  const std::vector<Case> cases = {
      {3, true, "none", false},
      {4, true, "", false},
      {5, true, "paused", true},
      {3, false, "none", true},
      {3, true, "offline-report", true},
      {3, true, "none,media-empty-error", true},
      {3, true, "media-low-warning, toner-low-report", false},
      {4, true, "media-empty-warning", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cupsPrinterOffline(c.state, c.accepting, c.reasons), c.offline)
        << c.state << " " << c.accepting << " " << c.reasons;
  }
}

CupsOffer ppdQueueOffer() {
  CupsOffer o;
  o.Media = {"iso_a4_210x297mm", "na_letter_8.5x11in"};
  o.ColorModes = {"monochrome", "color"};
  o.Sides = {"one-sided", "two-sided-long-edge", "two-sided-short-edge"};
  o.Resolutions = {{300, 300}, {600, 600}, {1200, 600}};
  o.PPDChoices = {{"PageSize", {"Letter", "A4"}},
                  {"ColorModel", {"color", "grayscale"}},
                  {"Resolution", {"300dpi", "600dpi"}},
                  {"Duplex", {"None", "DuplexNoTumble", "DuplexTumble"}}};
  return o;
}

// The server's answer to CUPS-Get-Printers: a queue an administrator set up
// is kept; a temporary queue cupsd made for a network printer, and a printer
// marked as discovered, are not the computer's queues.
TEST(CupsMappingTest, OnlyTheServersPermanentQueuesAreItsOwn) {
  struct Queue {
    const char* name;
    int type;
    int changed;    // 0: the server does not date the queue
    int temporary;  // -1: the attribute is absent (older servers)
  };
  const Queue queues[] = {
      {"office", CUPS_PRINTER_LOCAL, 1700000000, 0},
      {"labels", CUPS_PRINTER_LOCAL, 0, -1},
      {"HP_LaserJet_M404_Lobby", CUPS_PRINTER_LOCAL, 1700000001, 1},
      {"Lobby_Copier", CUPS_PRINTER_REMOTE | CUPS_PRINTER_DISCOVERED, 0, -1},
  };
  ipp_t* answer = ippNew();
  for (const Queue& q : queues) {
    ippAddSeparator(answer);
    ippAddString(answer, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr, q.name);
    ippAddInteger(answer, IPP_TAG_PRINTER, IPP_TAG_ENUM, "printer-type", q.type);
    ippAddString(answer, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-make-and-model", nullptr, "M");
    ippAddString(answer, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr, "socket://10.0.0.9");
    if (q.changed != 0) {
      ippAddInteger(answer, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-config-change-time",
                    q.changed);
    }
    if (q.temporary >= 0) {
      ippAddBoolean(answer, IPP_TAG_PRINTER, "printer-is-temporary",
                    static_cast<char>(q.temporary));
    }
  }
  auto own = OwnQueues(answer);
  ippDelete(answer);
  EXPECT_EQ(
      own,
      (std::map<std::string, std::string>{
          {"labels", ""},
          {"office", "1700000000\nM\nsocket://10.0.0.9\n" + std::to_string(CUPS_PRINTER_LOCAL)}}));
}

TEST(CupsMappingTest, JobOptions) {
  struct Case {
    std::string name;
    std::string format;
    int64_t copies;
    std::string options;  // JSON, empty for none
    CupsOffer offer;
    Options want;
  };
  CupsOffer ippOnly = ppdQueueOffer();
  ippOnly.PPDChoices.clear();
  ippOnly.ColorModes = {"color"};
  const std::vector<Case> cases = {
      {"raw keeps only copies",
       "raw",
       3,
       R"({"color":false,"paper":"A4"})",
       ppdQueueOffer(),
       {{"copies", "3"}}},
      {"copies below one print once", "pdf", 0, "", ppdQueueOffer(), {{"copies", "1"}}},
      {"every option, IPP and PPD names",
       "pdf",
       2,
       R"({"duplex":"long_edge","color":false,"collate":true,"paper":"A4","dpi":"300x300"})",
       ppdQueueOffer(),
       {{"copies", "2"},
        {"sides", "two-sided-long-edge"},
        {"Duplex", "DuplexNoTumble"},
        {"print-color-mode", "monochrome"},
        {"ColorModel", "grayscale"},
        {"multiple-document-handling", "separate-documents-collated-copies"},
        {"media", "iso_a4_210x297mm"},
        {"PageSize", "A4"},
        {"printer-resolution", "300dpi"},
        {"Resolution", "300dpi"}}},
      {"paper under case folding, by PWG or legacy name",
       "pdf",
       1,
       R"({"paper":"ISO_A4_210X297MM"})",
       ppdQueueOffer(),
       {{"copies", "1"}, {"media", "iso_a4_210x297mm"}, {"PageSize", "A4"}}},
      {"legacy IPP paper name",
       "pdf",
       1,
       R"({"paper":"ISO-A4"})",
       ppdQueueOffer(),
       {{"copies", "1"}, {"media", "iso_a4_210x297mm"}, {"PageSize", "A4"}}},
      {"PPD paper name in another case",
       "pdf",
       1,
       R"({"paper":"letter","color":true,"duplex":"short_edge"})",
       ppdQueueOffer(),
       {{"copies", "1"},
        {"sides", "two-sided-short-edge"},
        {"Duplex", "DuplexTumble"},
        {"print-color-mode", "color"},
        {"ColorModel", "color"},
        {"media", "na_letter_8.5x11in"},
        {"PageSize", "Letter"}}},
      {"paper and resolution the queue lacks are left to its defaults",
       "pdf",
       1,
       R"({"paper":"Tabloid","dpi":"150"})",
       ppdQueueOffer(),
       {{"copies", "1"}}},
      {"unequal resolution",
       "pdf",
       1,
       R"({"dpi":"1200x600"})",
       ppdQueueOffer(),
       {{"copies", "1"}, {"printer-resolution", "1200x600dpi"}}},
      {"values of the wrong type or spelling are ignored",
       "pdf",
       1,
       R"({"color":"true","duplex":"Long_Edge","dpi":300,"paper":4,"collate":"yes"})",
       ppdQueueOffer(),
       {{"copies", "1"}}},
      {"no PPD, and a colour mode the queue lacks",
       "pdf",
       1,
       R"({"color":false,"collate":false})",
       ippOnly,
       {{"copies", "1"}, {"multiple-document-handling", "separate-documents-uncollated-copies"}}},
  };
  for (const Case& c : cases) {
    SubmitRequest req;
    req.Format = c.format;
    req.Copies = c.copies;
    if (!c.options.empty()) req.Options = base::Json::parse(c.options);
    EXPECT_EQ(cupsJobOptions(req, c.offer), c.want) << c.name;
  }
}

// ---- Against a private cupsd ------------------------------------------------

TEST_F(CupsSpoolerTest, RawBytesArriveExactlyWithCopies) {
  for (int64_t copies : {1, 3}) {
    // Every byte value, so nothing on the way may translate or drop any.
    std::string doc = "job " + nonce() + "\n";
    for (int b = 0; b < 256; ++b) doc.push_back(static_cast<char>(b));
    auto handle = submit("qb-raw", "raw", doc, copies);
    ASSERT_TRUE(handle.ok()) << handle.error().Message();
    EXPECT_EQ(handle->substr(handle->find(':')), ":qb-raw");
    EXPECT_EQ(waitFor(*handle, SpoolStatus::kDone), SpoolStatus::kDone);

    std::string want;
    for (int64_t i = 0; i < copies; ++i) want += doc;
    auto got = waitForSink("raw", [&](const std::string& job) {
      return job.find(doc.substr(0, 30)) != std::string::npos;
    });
    ASSERT_TRUE(got) << "copies " << copies;
    EXPECT_EQ(*got, want) << "copies " << copies;
  }
}

TEST_F(CupsSpoolerTest, PdfJobWithOptionsCompletesWithThem) {
  std::string pdf =
      pdfrender::testing::MakePdf({pdfrender::testing::TestPage{"0 0 595 842", "0 0 m 10 10 l S"}});
  auto handle = submit(
      "qb-pdf", "pdf", pdf, 2,
      base::Json::parse(
          R"({"color":false,"duplex":"long_edge","paper":"a4","dpi":"300","collate":true})"));
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  EXPECT_EQ(waitFor(*handle, SpoolStatus::kDone), SpoolStatus::kDone);
  // The queue's PPD turns the options it applied into a PJL header.
  auto out = waitForSink("pdf", [](const std::string& job) {
    return job.find("%PDF") != std::string::npos && job.find("PAPER=A4") != std::string::npos;
  });
  ASSERT_TRUE(out);
  for (const char* applied :
       {"RENDERMODE=GRAYSCALE", "DUPLEX=ON", "BINDING=LONGEDGE", "RESOLUTION=300"}) {
    EXPECT_NE(out->find(applied), std::string::npos) << applied << " in\n" << out->substr(0, 600);
  }
}

TEST_F(CupsSpoolerTest, HeldJobIsPendingUntilCancelledAndThenNotDone) {
  auto handle = submit("qb-hold", "raw", "held " + nonce());
  ASSERT_TRUE(handle.ok()) << handle.error().Message();
  for (int i = 0; i < 3; ++i) {
    auto st = spooler_.Status(base::Context::Background(), *handle);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(*st, SpoolStatus::kPending);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(spooler_.Cancel(base::Context::Background(), *handle));
  EXPECT_EQ(waitFor(*handle, SpoolStatus::kCanceled), SpoolStatus::kCanceled);
  // Nothing left to cancel.
  EXPECT_TRUE(spooler_.Cancel(base::Context::Background(), *handle));
  EXPECT_TRUE(sinkJobs("hold").empty());
}

// A sweep lists each queue once and answers each handle as Status would:
// jobs still in a queue from the queue's listing, jobs that left it one by
// one, a bad handle alone.
TEST_F(CupsSpoolerTest, StatusesAnswersEveryHandleAsStatusWould) {
  auto ctx = base::Context::Background();
  auto held = submit("qb-hold", "raw", "held " + nonce());
  auto heldToo = submit("qb-hold", "raw", "held " + nonce());
  auto cancelled = submit("qb-hold", "raw", "held " + nonce());
  auto printed = submit("qb-raw", "raw", "printed " + nonce());
  for (auto* h : {&held, &heldToo, &cancelled, &printed})
    ASSERT_TRUE(h->ok()) << h->error().Message();
  EXPECT_FALSE(spooler_.Cancel(ctx, *cancelled));
  EXPECT_EQ(waitFor(*cancelled, SpoolStatus::kCanceled), SpoolStatus::kCanceled);
  EXPECT_EQ(waitFor(*printed, SpoolStatus::kDone), SpoolStatus::kDone);

  std::vector<std::string> handles = {*held,      "not a handle", *printed,
                                      *cancelled, *heldToo,       "999999:qb-no-such-queue"};
  int listings = requestsLogged("Get-Jobs");
  auto got = spooler_.Statuses(ctx, handles);
  ASSERT_EQ(got.size(), handles.size());
  // One listing a queue: qb-hold's three jobs, qb-raw's and the missing queue's.
  EXPECT_EQ(requestsLogged("Get-Jobs") - listings, 3);
  for (size_t i = 0; i < handles.size(); ++i) {
    auto alone = spooler_.Status(ctx, handles[i]);
    ASSERT_EQ(got[i].ok(), alone.ok()) << handles[i];
    if (alone.ok()) {
      EXPECT_EQ(*got[i], *alone) << handles[i];
    } else {
      EXPECT_EQ(got[i].error().Message(), alone.error().Message());
    }
  }
  EXPECT_EQ(*got[0], SpoolStatus::kPending);
  EXPECT_EQ(*got[4], SpoolStatus::kPending);
  EXPECT_EQ(*got[3], SpoolStatus::kCanceled);
  EXPECT_EQ(*got[5], SpoolStatus::kRemoved);  // a queue the server does not have
  EXPECT_FALSE(spooler_.Cancel(ctx, *held));
  EXPECT_FALSE(spooler_.Cancel(ctx, *heldToo));
}

// A queue deleted while jobs wait in it takes them along (cupsd purges them),
// and nothing shows that they printed: they are kRemoved, never kDone. A job
// that left a queue still there stays kDone, also once the queue's history
// forgets it. Only a job the server no longer knows costs a question about
// its queue, and a sweep asks that at most once a queue.
TEST_F(CupsSpoolerTest, JobsDeletedWithTheirQueueAreRemovedNotDone) {
  auto ctx = base::Context::Background();
  ASSERT_TRUE(session_->Run("lpadmin -p qb-doomed -E -v file:///dev/null"));
  ASSERT_TRUE(session_->Run("cupsdisable qb-doomed"));  // its jobs wait
  auto waiting = submit("qb-doomed", "raw", "waiting " + nonce());
  auto waitingToo = submit("qb-doomed", "raw", "waiting " + nonce());
  auto printed = submit("qb-raw", "raw", "printed " + nonce());
  auto held = submit("qb-hold", "raw", "held " + nonce());
  for (auto* h : {&waiting, &waitingToo, &printed, &held})
    ASSERT_TRUE(h->ok()) << h->error().Message();
  EXPECT_EQ(waitFor(*printed, SpoolStatus::kDone), SpoolStatus::kDone);
  EXPECT_EQ(waitFor(*waiting, SpoolStatus::kPending), SpoolStatus::kPending);

  ASSERT_TRUE(session_->Run("lpadmin -x qb-doomed"));
  ASSERT_TRUE(session_->Run("cancel -a -x qb-raw"));  // qb-raw's history forgets `printed`

  struct Case {
    std::string handle;
    SpoolStatus want;
    int queueQuestions;  // Get-Printer-Attributes requests of Status
  };
  const std::vector<Case> cases = {
      {*waiting, SpoolStatus::kRemoved, 1},
      {*printed, SpoolStatus::kDone, 1},
      {*held, SpoolStatus::kPending, 0},
      {*waitingToo, SpoolStatus::kRemoved, 1},
  };
  std::vector<std::string> handles;
  for (const Case& c : cases) {
    handles.push_back(c.handle);
    int before = requestsLogged("Get-Printer-Attributes");
    auto st = spooler_.Status(ctx, c.handle);
    ASSERT_TRUE(st.ok()) << c.handle << ": " << st.error().Message();
    EXPECT_EQ(*st, c.want) << c.handle;
    EXPECT_EQ(requestsLogged("Get-Printer-Attributes") - before, c.queueQuestions) << c.handle;
  }

  // The sweep: one listing a queue. The deleted queue's listing fails as not
  // found and answers for both its jobs; the listing of qb-raw shows that it
  // is there, so its forgotten job needs no question about it.
  int listings = requestsLogged("Get-Jobs");
  int jobQuestions = requestsLogged("Get-Job-Attributes");
  int queueQuestions = requestsLogged("Get-Printer-Attributes");
  auto got = spooler_.Statuses(ctx, handles);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(got[i].ok()) << cases[i].handle << ": " << got[i].error().Message();
    EXPECT_EQ(*got[i], cases[i].want) << cases[i].handle;
  }
  EXPECT_EQ(requestsLogged("Get-Jobs") - listings, 3);
  EXPECT_EQ(requestsLogged("Get-Job-Attributes") - jobQuestions, 1);  // `printed`
  EXPECT_EQ(requestsLogged("Get-Printer-Attributes") - queueQuestions, 0);
  EXPECT_FALSE(spooler_.Cancel(ctx, *held));
}

// A server that does not answer is an error, never a job gone with its queue.
TEST_F(CupsSpoolerTest, AStalledServerIsAnErrorNotARemovedJob) {
  const std::string handle = "999999:qb-no-such-queue";
  auto pid = base::ReadFile(session_->Dir() + "/cupsd.pid");
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  const std::string cupsd = pid->substr(0, pid->find_first_of(" \n"));
  ASSERT_TRUE(session_->Run("kill -STOP " + cupsd));
  {
    base::ScopeExit thaw([&] { EXPECT_TRUE(session_->Run("kill -CONT " + cupsd)); });
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 500ms);
    auto st = spooler_.Status(ctx, handle);
    ASSERT_FALSE(st.ok()) << static_cast<int>(*st);
    EXPECT_TRUE(st.error().Is(base::ErrDeadlineExceeded)) << st.error().Message();
    ctx = base::Context::WithTimeout(base::Context::Background(), 500ms);
    auto sweep = spooler_.Statuses(ctx, {handle});
    ASSERT_FALSE(sweep[0].ok()) << static_cast<int>(*sweep[0]);
    EXPECT_TRUE(sweep[0].error().Is(base::ErrDeadlineExceeded)) << sweep[0].error().Message();
  }
  // Answered, the same handle is one of a queue that is not there.
  auto st = spooler_.Status(base::Context::Background(), handle);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*st, SpoolStatus::kRemoved);
}

// A job is found again by the tag it was submitted with, held or printed,
// and only on its own queue.
TEST_F(CupsSpoolerTest, JobsAreFoundByTheirTag) {
  auto ctx = base::Context::Background();
  const std::string tag = "qbagent-job:" + nonce();
  auto held = submit("qb-hold", "raw", "held " + nonce(), 1, std::nullopt, tag);
  ASSERT_TRUE(held.ok()) << held.error().Message();
  const std::string printedTag = "qbagent-job:" + nonce();
  auto printed = submit("qb-raw", "raw", "printed " + nonce(), 1, std::nullopt, printedTag);
  ASSERT_TRUE(printed.ok()) << printed.error().Message();
  EXPECT_EQ(waitFor(*printed, SpoolStatus::kDone), SpoolStatus::kDone);

  struct Case {
    std::string queue, tag;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"qb-hold", tag, *held},
                                         {"qb-raw", printedTag, *printed},
                                         {"qb-raw", tag, std::nullopt},
                                         {"qb-hold", "qbagent-job:never-sent", std::nullopt}}) {
    auto found = spooler_.FindByTag(ctx, c.queue, c.tag);
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_EQ(*found, c.want) << c.queue << " " << c.tag;
  }
  EXPECT_FALSE(spooler_.Cancel(ctx, *held));
}

// A stopped or rejecting queue is offline, and a job sent to a stopped queue
// waits as pending (never "done") until the queue runs again.
TEST_F(CupsSpoolerTest, StoppedQueueIsOfflineAndKeepsItsJobsPending) {
  struct Case {
    std::string stop, resume;
  };
  for (const Case& c : {Case{"cupsdisable qb-raw", "cupsenable qb-raw"},
                        Case{"cupsreject qb-raw", "cupsaccept qb-raw"}}) {
    auto before = listed("qb-raw");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->State, "online");
    ASSERT_TRUE(session_->Run(c.stop));
    auto stopped = listed("qb-raw");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->State, "offline") << c.stop;
    EXPECT_EQ(listed("qb-pdf")->State, "online");

    if (c.stop.rfind("cupsdisable", 0) == 0) {
      std::string doc = "waiting " + nonce();
      auto handle = submit("qb-raw", "raw", doc);
      ASSERT_TRUE(handle.ok()) << handle.error().Message();
      std::this_thread::sleep_for(500ms);
      auto st = spooler_.Status(base::Context::Background(), *handle);
      ASSERT_TRUE(st.ok());
      EXPECT_EQ(*st, SpoolStatus::kPending);
      ASSERT_TRUE(session_->Run(c.resume));
      EXPECT_EQ(waitFor(*handle, SpoolStatus::kDone), SpoolStatus::kDone);
      EXPECT_TRUE(waitForSink("raw", [&](const std::string& job) { return job == doc; }));
    } else {
      ASSERT_TRUE(session_->Run(c.resume));
    }
    EXPECT_EQ(listed("qb-raw")->State, "online") << c.resume;
  }
}

TEST_F(CupsSpoolerTest, EveryQueueIsListedWithTheWindowsCapabilityKeys) {
  auto printers = spooler_.ListPrinters(base::Context::Background());
  ASSERT_TRUE(printers.ok()) << printers.error().Message();
  std::set<std::string> names;
  for (const auto& p : *printers) names.insert(p.SystemName);
  for (const char* q : {"qb-raw", "qb-ps", "qb-pdf", "qb-hold"}) EXPECT_TRUE(names.count(q)) << q;

  auto pdf = listed("qb-pdf");
  ASSERT_TRUE(pdf && pdf->Capabilities);
  const base::Json& caps = *pdf->Capabilities;
  for (const char* key : {"color", "duplex", "collate", "copies_max", "custom_paper_size"}) {
    EXPECT_TRUE(caps.contains(key)) << key << " in " << caps.dump();
  }
  EXPECT_EQ(caps["color"], true);
  EXPECT_EQ(caps["duplex"], true);
  EXPECT_GT(caps["copies_max"].get<int64_t>(), 1);
  // Sizes in tenths of a millimetre.
  ASSERT_TRUE(caps.contains("papers")) << caps.dump();
  EXPECT_EQ(caps["papers"]["iso_a4_210x297mm"], base::Json::array({2100, 2970})) << caps.dump();
  ASSERT_TRUE(caps.contains("dpis")) << caps.dump();
  for (const char* dpi : {"300", "600", "1200"}) {
    EXPECT_NE(std::find(caps["dpis"].begin(), caps["dpis"].end(), dpi), caps["dpis"].end())
        << dpi << " in " << caps.dump();
  }
}

// Capabilities cost a large answer per queue: a listing asks for them again
// only for a queue whose configuration changed, and lists the same map.
TEST_F(CupsSpoolerTest, CapabilitiesAreAskedForAgainOnlyWhenAQueueChanges) {
  ASSERT_TRUE(
      session_->Run("lpadmin -p qb-caps -E -v file:///dev/null -m "
                    "lsb/usr/cupsfilters/Generic-PDF_Printer-PDF.ppd"));
  auto first = listed("qb-caps");
  ASSERT_TRUE(first && first->Capabilities);
  EXPECT_EQ((*first->Capabilities)["duplex"], true);

  struct Case {
    std::string name;
    std::string change;  // an lpadmin command, or nothing
    // Get-Printer-Attributes requests of the listing: none, or one for the
    // queue's capabilities.
    int asked;
    bool duplex;
  };
  const std::vector<Case> cases = {
      {"unchanged", "", 0, true},
      {"its configuration changed", "lpadmin -p qb-caps -o printer-error-policy=abort-job", 1,
       true},
      {"unchanged again", "", 0, true},
      {"another model", "lpadmin -p qb-caps -m drv:///sample.drv/dymo.ppd", 1, false},
  };
  for (const Case& c : cases) {
    if (!c.change.empty()) {
      // The server counts configuration changes in whole seconds.
      const time_t listedAt = std::time(nullptr);
      while (std::time(nullptr) == listedAt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_TRUE(session_->Run(c.change)) << c.name;
    }
    int before = requestsLogged("Get-Printer-Attributes");
    int listings = requestsLogged("CUPS-Get-Printers");
    auto now = listed("qb-caps");
    ASSERT_TRUE(now && now->Capabilities) << c.name;
    EXPECT_EQ(requestsLogged("Get-Printer-Attributes") - before, c.asked) << c.name;
    // libcups's listing and the queues' configurations.
    EXPECT_EQ(requestsLogged("CUPS-Get-Printers") - listings, 2) << c.name;
    EXPECT_EQ((*now->Capabilities)["duplex"], c.duplex)
        << c.name << ": " << now->Capabilities->dump();
    if (c.asked == 0) {
      EXPECT_EQ(*now->Capabilities, *first->Capabilities) << c.name;
    }
    first = now;
  }
  ASSERT_TRUE(session_->Run("lpadmin -x qb-caps"));
}

TEST_F(CupsSpoolerTest, AQueueAddedSinceTheListingIsPrintedTo) {
  ASSERT_TRUE(listed("qb-raw"));
  EXPECT_FALSE(listed("qb-late"));
  ASSERT_TRUE(session_->Run("lpadmin -p qb-late -E -v file:///dev/null"));
  base::ScopeExit removeQueue([&] { session_->Run("lpadmin -x qb-late"); });
  auto handle = submit("qb-late", "raw", "late");
  EXPECT_TRUE(handle.ok()) << handle.error().Message();
}

TEST_F(CupsSpoolerTest, BadRequestsGetClearErrors) {
  auto pdfUpper = submit("qb-raw", "PDF", "x");
  ASSERT_FALSE(pdfUpper.ok());
  EXPECT_EQ(pdfUpper.error().Message(), R"(linux agent cannot print format "PDF")");

  auto noQueue = submit("", "raw", "x");
  ASSERT_FALSE(noQueue.ok());
  EXPECT_EQ(noQueue.error().Message(), "the job names no CUPS destination");

  // A name no queue has is never looked up on its own: libcups would ask the
  // network for it.
  const int lookups = requestsLogged("Get-Printer-Attributes");
  auto unknownQueue = submit("no-such-queue", "raw", "x");
  ASSERT_FALSE(unknownQueue.ok());
  EXPECT_EQ(unknownQueue.error().Message(),
            R"(find CUPS destination "no-such-queue": the CUPS server has no queue of that name )"
            "(printers found on the network are not printed to)");
  EXPECT_EQ(requestsLogged("Get-Printer-Attributes"), lookups);

  SubmitRequest missing{"qb-raw", "", 1, "raw", std::nullopt, tmp_.Join("missing")};
  auto unreadable = spooler_.Submit(base::Context::Background(), missing);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message().rfind("read job payload: ", 0), 0u)
      << unreadable.error().Message();

  for (const char* handle : {"qb-raw", "x:qb-raw", "-1:qb-raw"}) {
    EXPECT_FALSE(spooler_.Status(base::Context::Background(), handle).ok()) << handle;
    EXPECT_TRUE(spooler_.Cancel(base::Context::Background(), handle)) << handle;
  }
  // A job the server has never heard of (or has purged) has left the queue,
  // which is still there.
  auto gone = spooler_.Status(base::Context::Background(), "999999:qb-raw");
  ASSERT_TRUE(gone.ok()) << gone.error().Message();
  EXPECT_EQ(*gone, SpoolStatus::kDone);
}

TEST_F(CupsSpoolerTest, CancelledContextStopsTheCall) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx->Cancel();
  auto printers = spooler_.ListPrinters(ctx);
  ASSERT_FALSE(printers.ok());
  EXPECT_TRUE(printers.error().Is(base::ErrCanceled)) << printers.error().Message();
}

// Job tasks and the inventory call the spooler at once; each call has its own
// connection, so none may see another's job or error.
}  // namespace
}  // namespace qb::spooler::cups
