// WinSpooler over realWinspool over the in-memory Win32 fake:
// formats, raw copies, handles, status mapping, printer states and the
// capability map.
#include "spooler/win/win_spooler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/os_family.h"
#include "spooler/win/win32_api.h"
#include "support/temp_dir.h"
#include "support/win32_api_fake.h"

namespace qb::spooler::win {
namespace {

using testing::FakeJob;
using testing::FakePrinter;
using testing::FakeWinApi;

// Checks the spooler from its handle text up to whole submissions, by comparing results and exact
// error messages with what the fake recorded. Fixture tests start with one printer, "P", and a
// spooler that has not listed printers yet, so the first operation that needs the list reads it. A
// typical test builds a request with raw(), submits it, alters the fake's job or printer, and asks
// again through the returned handle. Many end by checking that the fake's counters balance, on
// error paths too. The capability tests at the end call the conversion directly or replace the
// whole winspool layer.
class WinSpoolerTest : public ::testing::Test {
 protected:
  WinSpoolerTest() : api(std::make_shared<FakeWinApi>()), ctx(base::Context::Background()) {
    FakePrinter p;
    p.name = "P";
    api->AddPrinter(p);
    // EXPECT, not ASSERT, in the constructor: a fatal assertion returns from the function it
    // stands in, which a constructor does not allow. The same holds for helpers that return a
    // value, such as raw().
    auto s = newWinSpoolerOver(api, base::Logger::New([](std::string_view) {}));
    EXPECT_TRUE(s.ok());
    spooler = *s;
  }

  SubmitRequest raw(const std::string& content, int64_t copies, const std::string& title = "T") {
    // The counter gives each request its own file, so a test can build several requests before it
    // submits them without one overwriting another's payload.
    std::string path = tmp.Join("job-" + std::to_string(++files));
    EXPECT_FALSE(base::WriteFile(path, content, 0600));
    SubmitRequest req;
    req.PrinterSystemName = "P";
    req.Title = title;
    req.Copies = copies;
    req.Format = "raw";
    req.Path = path;
    return req;
  }

  std::shared_ptr<FakeWinApi> api;
  std::shared_ptr<WinSpooler> spooler;
  base::ContextPtr ctx;
  qb::testing::TempDir tmp;
  int files = 0;
};

// ---- handles and titles -----------------------------------------------------

TEST(WinHandleTest, TitleAndHandleText) {
  EXPECT_EQ(jobTitle(""), "Quillbridge job");
  EXPECT_EQ(jobTitle("Invoice"), "Invoice");
  EXPECT_EQ(winHandle(12, "P"), "12:P");
  // 4294967295 is the largest job ID that 32 bits hold. The printer name is appended without
  // escaping, even when it contains a colon; this works because the parser splits at the first
  // colon only.
  EXPECT_EQ(winHandle(4294967295u, "a:b"), "4294967295:a:b");
}

// A job ID is digits only, so the first colon ends it and later ones belong to the printer name:
// "7:\\srv\Laser:2" gives job 7 on "\\srv\Laser:2".
TEST(WinHandleTest, ParsesTheJobBeforeTheFirstColon) {
  auto h = parseWinHandle("7:\\\\srv\\Laser:2");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->JobID, 7u);
  EXPECT_EQ(h->Printer, "\\\\srv\\Laser:2");
  // The parser accepts an empty printer name; whether a printer exists is a separate check, made
  // against the printer list.
  h = parseWinHandle("4294967295:");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->JobID, 4294967295u);
  EXPECT_EQ(h->Printer, "");
  // Leading zeros are accepted, so two different texts can name the same job: "007:P" parses to
  // job 7 on P, which winHandle would write as "7:P".
  h = parseWinHandle("007:P");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->JobID, 7u);
}

TEST(WinHandleTest, MalformedHandles) {
  // Without a colon there is no job ID to parse, so the message ends after the quoted handle. The
  // handles in the loop below do have a colon, and their errors carry the number parser's error as
  // the cause.
  auto h = parseWinHandle("12");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "malformed spool handle \"12\"");
  // Covers an empty ID, both signs, a trailing letter, a leading space, the first value past 32
  // bits and one too long even for 64 bits. rfind with position 0 tests for a prefix, since the
  // text after it depends on the cause.
  for (std::string bad :
       {":P", "+1:P", "-1:P", "1a:P", " 1:P", "4294967296:P", "99999999999999999999999:P"}) {
    h = parseWinHandle(bad);
    ASSERT_FALSE(h.ok()) << bad;
    EXPECT_EQ(h.error().Message().rfind("malformed spool handle \"" + bad + "\": ", 0), 0u)
        << h.error().Message();
    EXPECT_TRUE(h.error().Cause()) << bad;
  }
  // 4294967296 is one more than the largest 32-bit ID. It has to be refused as out of range: cut
  // to 32 bits it would become job 0.
  EXPECT_EQ(parseWinHandle("4294967296:P").error().Message(),
            "malformed spool handle \"4294967296:P\": parse job ID \"4294967296\": value out of "
            "range");
  EXPECT_EQ(parseWinHandle("x:P").error().Message(),
            "malformed spool handle \"x:P\": parse job ID \"x\": invalid syntax");
}

// ---- Submit ---------------------------------------------------------------------

TEST_F(WinSpoolerTest, FormatsAreComparedExactly) {
  // No case folding and no default: "PDF" and "Raw" are refused like "text", and an empty format
  // does not fall back to raw.
  for (std::string f : {"PDF", "Raw", "", "text"}) {
    SubmitRequest req = raw("x", 1);
    req.Format = f;
    auto h = spooler->Submit(ctx, req);
    ASSERT_FALSE(h.ok());
    // The family of the build: "windows" where this spooler really runs.
    EXPECT_EQ(h.error().Message(),
              std::string(base::kOSFamily) + " agent cannot print format \"" + f + "\"");
  }
  EXPECT_TRUE(api->Jobs().empty());
}

TEST_F(WinSpoolerTest, PdfGoesToThePdfPath) {
  // Not a whole PDF: the PDF path's renderer refuses it (pdf_print_test.cc
  // prints real ones).
  SubmitRequest req = raw("%PDF-1.4", 1);
  req.Format = "pdf";
  auto h = spooler->Submit(ctx, req);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "open pdf: file not in PDF format or corrupted");
  // The document is opened before a print job is started, so a PDF the renderer refuses leaves
  // nothing in the queue.
  EXPECT_TRUE(api->Jobs().empty());
}

TEST_F(WinSpoolerTest, RawCopiesGoBackToBackInOneDocument) {
  auto h = spooler->Submit(ctx, raw("ABC\n", 3));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_EQ(api->Jobs().size(), 1u);
  FakeJob j = api->Jobs()[0];
  // The handle is the spooler's job ID and the printer name, so Status and Cancel can work from
  // the text alone.
  EXPECT_EQ(*h, std::to_string(j.id) + ":P");
  EXPECT_EQ(j.data, "ABC\nABC\nABC\n");
  EXPECT_EQ(j.datatype, "RAW");
  EXPECT_EQ(j.title, "T");
  EXPECT_EQ(j.state, FakeJob::kEnded);
  EXPECT_TRUE(api->Counters().balanced());
}

TEST_F(WinSpoolerTest, RawCopiesZeroOrOneSendOnce) {
  // Counts below one still print once. Without that floor, a request with 0 or -1 copies would
  // succeed and print nothing. Jobs().back() is the job this turn has just added.
  for (int64_t copies : {0, 1, -1}) {
    auto h = spooler->Submit(ctx, raw("once", copies));
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(api->Jobs().back().data, "once") << copies;
  }
}

TEST_F(WinSpoolerTest, EmptyTitleBecomesTheDefault) {
  auto h = spooler->Submit(ctx, raw("x", 1, ""));
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(api->Jobs()[0].title, "Quillbridge job");
}

TEST_F(WinSpoolerTest, LargeCopyProductIsNotBuffered) {
  // 999 copies of 1 MiB: a multiplied buffer would be 1 GB. Each copy is
  // written straight from the one buffer holding the file.
  const size_t size = 1 << 20;
  const int64_t copies = 999;
  // The document comes to 1,048,576 x 999 = 1,047,527,424 bytes, so the test looks at sizes and
  // buffer addresses instead of comparing contents.
  api->SetKeepBytes(0);
  std::string doc(size, 'q');
  auto h = spooler->Submit(ctx, raw(doc, copies));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  FakeJob j = api->Jobs()[0];
  EXPECT_EQ(j.bytes, size * copies);
  ASSERT_EQ(j.offered.size(), static_cast<size_t>(copies));
  // One write per copy, each offering the whole file from the same address. A write of another
  // size would mean the copies were split or joined, and another address that the file was
  // duplicated. ASSERT stops at the first mismatch instead of reporting up to 999.
  for (size_t i = 0; i < j.offered.size(); ++i) {
    ASSERT_EQ(j.offered[i], size);
    ASSERT_EQ(j.writeBuffers[i], j.writeBuffers[0]);
  }
  // However many copies there are, they form a single document, so the user sees one job in the
  // queue and one handle covers them all.
  EXPECT_EQ(api->CallCount("StartDocPrinterW"), 1);
}

TEST_F(WinSpoolerTest, UnreadablePayload) {
  SubmitRequest req = raw("x", 1);
  req.Path = tmp.Join("missing");
  auto h = spooler->Submit(ctx, req);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message().rfind("read job payload: ", 0), 0u) << h.error().Message();
  // The payload is read before the printer is opened, so a missing file costs no printer handle
  // and leaves no empty job behind.
  EXPECT_EQ(api->CallCount("OpenPrinterW"), 0);
}

TEST_F(WinSpoolerTest, WinspoolErrorsAreReturnedUnchanged) {
  // Listed, then deleted before its job arrives: the check passes on the last
  // list, and OpenPrinter gives the spooler's answer.
  FakePrinter gone;
  gone.name = "Gone";
  api->AddPrinter(gone);
  // This listing puts "Gone" among the known names. Without it, Submit would read the list itself,
  // miss the name and refuse it before OpenPrinter was reached.
  ASSERT_TRUE(spooler->ListPrinters(ctx).ok());
  api->RemovePrinter("Gone");
  SubmitRequest req = raw("x", 1);
  req.PrinterSystemName = "Gone";
  auto h = spooler->Submit(ctx, req);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "OpenPrinter \"Gone\": The printer name is invalid");
}

// ---- printer names from the service --------------------------------------------

// A name that is not one of this computer's printers reaches no Windows call
// but the printer listing, whether it comes with a job or in a handle from the
// ledger: "\\host\x" would make Windows connect to that host with the
// user's credentials. Names are compared exactly as listed.
TEST_F(WinSpoolerTest, NamesNotListedReachNoWindowsCall) {
  FakePrinter q;
  q.name = "Q";
  api->AddPrinter(q);
  // The spooler now holds a list with P and Q, so each refusal below is made by a spooler that
  // knows its printers, not by one that has yet to look.
  ASSERT_TRUE(spooler->ListPrinters(ctx).ok());
  struct Case {
    std::string printer, quoted;
  };
  // The second field is the name as error messages show it, with each backslash doubled. The raw
  // string literals keep that doubling readable.
  const std::vector<Case> cases = {
      {"\\\\10.0.0.66\\x", R"("\\\\10.0.0.66\\x")"},
      {"\\\\?\\x", R"("\\\\?\\x")"},
      {"Unknown", R"("Unknown")"},
      {"p", R"("p")"},  // P in another case
      {"P ", R"("P ")"},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    // Raw and PDF jobs take different paths to Windows, so the check has to come before the two
    // part.
    for (std::string format : {"raw", "pdf"}) {
      SCOPED_TRACE(format);
      // Clearing first ties the recorded calls to this one submission.
      api->ClearCalls();
      SubmitRequest req = raw("%PDF-1.4", 1);
      req.Format = format;
      req.Tag = "qbagent-job:a";
      req.PrinterSystemName = c.printer;
      auto h = spooler->Submit(ctx, req);
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().Message(),
                "printer " + c.quoted + " is not one of this computer's printers");
      std::vector<std::string> calls = api->Calls();
      // Listing again is allowed, since a name that is missing may belong to a printer just added.
      // all_of also holds for an empty list, so a refusal without a new listing passes as well.
      EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const std::string& proc) {
        return proc == "EnumPrintersW";
      })) << ::testing::PrintToString(calls);
    }
    // No job of ours can wait there.
    api->ClearCalls();
    auto found = spooler->FindByTag(ctx, c.printer, "qbagent-job:a");
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_EQ(*found, std::nullopt);
    // A handle naming it (the ledger is a file on disk) is neither asked
    // about nor deleted: the job is as good as gone with its printer.
    if (!c.printer.empty()) {
      // Handles carry the printer name as plain text, so a handle read from disk needs the same
      // check as a job from the service. Status and Statuses answer kRemoved, which lets the
      // caller close the job, while Cancel reports an error because it deleted nothing.
      const std::string handle = "1:" + c.printer;
      auto status = spooler->Status(ctx, handle);
      ASSERT_TRUE(status.ok()) << status.error().Message();
      EXPECT_EQ(*status, SpoolStatus::kRemoved);
      auto statuses = spooler->Statuses(ctx, {handle});
      ASSERT_TRUE(statuses.at(0).ok()) << statuses.at(0).error().Message();
      EXPECT_EQ(*statuses.at(0), SpoolStatus::kRemoved);
      base::Error cancelled = spooler->Cancel(ctx, handle);
      EXPECT_EQ(cancelled.Message(),
                "printer " + c.quoted + " is not one of this computer's printers");
    }
    // Covers FindByTag, Status, Statuses and Cancel together, as the calls were last cleared just
    // before the lookup.
    std::vector<std::string> calls = api->Calls();
    EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const std::string& proc) {
      return proc == "EnumPrintersW";
    })) << ::testing::PrintToString(calls);
  }
  EXPECT_TRUE(api->Jobs().empty());
  EXPECT_EQ(api->Counters().printerOpens, api->Counters().printerCloses);
  // A PDF job would need a device context for the printer, so the zero shows that the PDF path too
  // stopped before it touched Windows.
  EXPECT_EQ(api->Counters().dcCreates, 0);
  EXPECT_TRUE(api->Counters().balanced());
}

TEST_F(WinSpoolerTest, APrinterAddedAfterTheListingIsFoundByListingAgain) {
  ASSERT_TRUE(spooler->ListPrinters(ctx).ok());
  FakePrinter late;
  late.name = "Late";
  api->AddPrinter(late);
  SubmitRequest req = raw("x", 1);
  req.PrinterSystemName = "Late";
  req.Tag = "qbagent-job:late";
  // The list held by the spooler lacks "Late". A miss makes it read the list once more before it
  // refuses, so a new printer works without a restart or an explicit ListPrinters.
  auto h = spooler->Submit(ctx, req);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_EQ(api->Jobs().size(), 1u);
  EXPECT_EQ(api->Jobs()[0].printer, "Late");
  EXPECT_EQ(api->Jobs()[0].data, "x");

  // Another process's job on a printer this one has not listed yet.
  FakePrinter later;
  later.name = "Later";
  api->AddPrinter(later);
  // A second spooler over the same fake plays the other process: both see the same queues, but
  // each keeps its own printer list. The first one therefore has to list again inside FindByTag,
  // or it would answer that no job exists.
  auto other = std::make_shared<WinSpooler>(std::make_shared<realWinspool>(api, nullptr), nullptr);
  req.PrinterSystemName = "Later";
  auto first = other->Submit(ctx, req);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto found = spooler->FindByTag(ctx, "Later", "qbagent-job:late");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ(*found, *first);
  EXPECT_TRUE(api->Counters().balanced());
}

// One listing serves every job on a printer it holds, whether ListPrinters
// or the first job read it.
TEST_F(WinSpoolerTest, AKnownPrinterCostsNoListingPerJob) {
  for (bool listedFirst : {true, false}) {
    SCOPED_TRACE(listedFirst ? "after ListPrinters" : "first job lists");
    // A fresh fake, hiding the fixture's, gives each order its own call count and its own spooler
    // without a list.
    auto api = std::make_shared<FakeWinApi>();
    FakePrinter p;
    p.name = "P";
    api->AddPrinter(p);
    auto s = newWinSpoolerOver(api, nullptr);
    ASSERT_TRUE(s.ok());
    if (listedFirst) {
      ASSERT_TRUE((*s)->ListPrinters(ctx).ok());
    } else {
      ASSERT_TRUE((*s)->Submit(ctx, raw("first", 1)).ok());
    }
    // Taken after the first listing, whichever call caused it. Five submissions and five lookups
    // must then leave the count as it is; one listing per job would raise it.
    int listings = api->CallCount("EnumPrintersW");
    EXPECT_GT(listings, 0);
    for (int i = 0; i < 5; ++i) {
      SubmitRequest req = raw("x", 1);
      req.Tag = "qbagent-job:" + std::to_string(i);
      auto h = (*s)->Submit(ctx, req);
      ASSERT_TRUE(h.ok()) << h.error().Message();
      auto found = (*s)->FindByTag(ctx, "P", req.Tag);
      ASSERT_TRUE(found.ok()) << found.error().Message();
      EXPECT_EQ(*found, *h);
    }
    EXPECT_EQ(api->CallCount("EnumPrintersW"), listings);
  }
}

// Nothing has listed printers before this point, so the check must read the list and meets the
// failure. An unreadable list counts as an error, not as permission: the name is not passed on to
// OpenPrinter, and FindByTag does not claim that no job is queued.
TEST_F(WinSpoolerTest, AListingThatFailsFailsTheCheck) {
  api->Fail("EnumPrintersW", testing::kErrAccessDenied);
  auto h = spooler->Submit(ctx, raw("x", 1));
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), "check printer \"P\": EnumPrinters: Access is denied");
  auto found = spooler->FindByTag(ctx, "P", "qbagent-job:a");
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().Message(), "check printer \"P\": EnumPrinters: Access is denied");
  EXPECT_EQ(api->Counters().printerOpens, 0);
}

// ---- Status and Cancel --------------------------------------------------------------

TEST_F(WinSpoolerTest, StatusMapsJobBits) {
  auto h = spooler->Submit(ctx, raw("x", 1));
  ASSERT_TRUE(h.ok());
  uint32_t id = parseWinHandle(*h)->JobID;
  struct Case {
    uint32_t bits;
    SpoolStatus want;
  };
  // Each bit is tried alone, then 0x10 and 0x4 together: a job that is printing (0x10) but also
  // carries a finishing bit (0x4) counts as done, so the finishing bits have to be tested first.
  // Bits outside both groups leave the job pending.
  for (const Case& c : {Case{0, SpoolStatus::kPending}, Case{0x1, SpoolStatus::kPending},
                        Case{0x2, SpoolStatus::kPending}, Case{0x20, SpoolStatus::kPending},
                        Case{0x40, SpoolStatus::kPending}, Case{0x200, SpoolStatus::kPending},
                        Case{0x8, SpoolStatus::kPending}, Case{0x10, SpoolStatus::kPrinting},
                        Case{0x4, SpoolStatus::kDone}, Case{0x80, SpoolStatus::kDone},
                        Case{0x100, SpoolStatus::kDone}, Case{0x1000, SpoolStatus::kDone},
                        Case{0x10 | 0x4, SpoolStatus::kDone}}) {
    api->SetJobStatus(id, c.bits);
    auto st = spooler->Status(ctx, *h);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(*st, c.want) << std::hex << c.bits;
  }
  // The spooler forgets jobs that have left the queue, so a job missing from a printer that still
  // exists is taken as done. The fake can report the missing job in two ways, and both must give
  // the same answer.
  api->RemoveJob(id);
  auto st = spooler->Status(ctx, *h);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, SpoolStatus::kDone);
  api->SetGoneJobFailsFetch(true);
  st = spooler->Status(ctx, *h);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(*st, SpoolStatus::kDone);
  EXPECT_TRUE(api->Counters().balanced());
}

TEST_F(WinSpoolerTest, StatusErrors) {
  auto st = spooler->Status(ctx, "nohandle");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "malformed spool handle \"nohandle\"");
  // Set before the submission, which still succeeds: submitting does not depend on reading the job
  // back. Only Status meets the failure, and it returns an error instead of guessing a state.
  api->Fail("GetJobW", testing::kErrAccessDenied);
  auto h = spooler->Submit(ctx, raw("x", 1));
  ASSERT_TRUE(h.ok());
  st = spooler->Status(ctx, *h);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "GetJob " + std::to_string(parseWinHandle(*h)->JobID) + " on \"P\": Access is denied");
}

TEST_F(WinSpoolerTest, StatusesAnswersEachHandleAsStatusDoesWithOneListingPerPrinter) {
  FakePrinter q;
  q.name = "Q";
  q.enumJobsError = testing::kErrAccessDenied;  // Q's jobs are asked one by one
  api->AddPrinter(q);
  // Submits one job, then sets its status bits. The empty result is spelled std::string() because
  // both returns must have the same type for the lambda's return type to be deduced.
  auto submit = [&](const std::string& printer, uint32_t bits) {
    SubmitRequest req = raw("x", 1);
    req.PrinterSystemName = printer;
    auto h = spooler->Submit(ctx, req);
    EXPECT_TRUE(h.ok());
    if (!h.ok()) return std::string();
    api->SetJobStatus(parseWinHandle(*h)->JobID, bits);
    return *h;
  };
  // This job is removed before the sweep, so P's job listing lacks it although its handle is well
  // formed.
  std::string left = submit("P", 0);
  api->RemoveJob(parseWinHandle(left)->JobID);
  struct Case {
    std::string handle;
    std::optional<SpoolStatus> want;  // absent: an error
  };
  // Order matters: the first five handles are those on P, and the last part of the test takes
  // exactly these five by position. New cases belong after them.
  const std::vector<Case> cases = {
      {submit("P", 0x8), SpoolStatus::kPending},  // spooling
      {submit("P", 0x10), SpoolStatus::kPrinting},
      {submit("P", 0x80), SpoolStatus::kDone},  // printed
      {left, SpoolStatus::kDone},
      {"999:P", SpoolStatus::kDone},  // never known
      {"nohandle", std::nullopt},
      {submit("Q", 0x10), SpoolStatus::kPrinting},
      {submit("Q", 0), SpoolStatus::kPending},
      {"7:Gone", SpoolStatus::kRemoved},  // no such printer
  };
  std::vector<std::string> handles;
  for (const Case& c : cases) handles.push_back(c.handle);

  auto got = spooler->Statuses(ctx, handles);
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].handle);
    // Status, asked about one handle at a time, is the reference: the sweep must give the same
    // state or the same error text at the same index, so a malformed handle spoils only its own
    // entry.
    auto want = spooler->Status(ctx, cases[i].handle);
    ASSERT_EQ(want.ok(), cases[i].want.has_value());
    ASSERT_EQ(got[i].ok(), want.ok()) << (want.ok() ? got[i].error() : want.error()).Message();
    if (want.ok()) {
      EXPECT_EQ(*want, *cases[i].want);
      EXPECT_EQ(*got[i], *want);
    } else {
      EXPECT_EQ(got[i].error().Message(), want.error().Message());
    }
  }

  // P's five handles: P is opened once, and no job is asked on its own.
  int opens = api->Counters().printerOpens;
  int getJobs = api->CallCount("GetJobW");
  // Two of the five jobs are not in P's listing, the removed one and 999. They count as done by
  // their absence alone, which is why the GetJobW count stays put even for them.
  got = spooler->Statuses(ctx, std::vector<std::string>(handles.begin(), handles.begin() + 5));
  EXPECT_EQ(api->Counters().printerOpens - opens, 1);
  EXPECT_EQ(api->CallCount("GetJobW"), getJobs);
  EXPECT_TRUE(api->Counters().balanced());
}

// A printer deleted while its job waits, before it is opened or while it
// is: the spooler no longer knows its name and the printer list agrees, so
// the job went with it (kRemoved), neither printed nor an error. A printer
// still in the list stays an error whatever its queries answer, and so does
// one whose absence the list cannot confirm.
TEST_F(WinSpoolerTest, OnlyAPrinterThatIsGoneMakesItsJobsRemoved) {
  struct Case {
    std::string name;
    std::function<void(FakeWinApi&)> fault;
    std::optional<SpoolStatus> want;  // absent: an error
    std::string wantErr;              // "<job>" stands for the job's ID
  };
  auto remove = [](FakeWinApi& a) { a.RemovePrinter("P"); };
  const std::vector<Case> cases = {
      {"deleted", remove, SpoolStatus::kRemoved, ""},
      {"deleted while open",
       [remove](FakeWinApi& a) {
         // Both hooks are needed for the two ways of asking: the sweep lists the printer's jobs,
         // while Status fetches a single one. Either way the printer disappears after it was
         // opened, so the failure comes from the query and not from OpenPrinter.
         a.SetOnEnumJobs([&a, remove](int) { remove(a); });
         a.SetOnGetJob([&a, remove](int) { remove(a); });
       },
       SpoolStatus::kRemoved, ""},
      {"listed, yet the spooler says no such printer",
       [](FakeWinApi& a) {
         // The sweep falls back to asking job by job when the listing fails, so GetJobW has to
         // fail as well. That is also why both ways end in the same GetJob message.
         a.Printer("P").enumJobsError = testing::kErrInvalidPrinterName;
         a.Fail("GetJobW", testing::kErrInvalidPrinterName);
       },
       std::nullopt, "GetJob <job> on \"P\": The printer name is invalid"},
      {"deleted, and the printer list fails",
       [remove](FakeWinApi& a) {
         // With the list unreadable, the printer's absence is not confirmed. The original
         // OpenPrinter error is returned, not the list's own, and the job is not written off.
         remove(a);
         a.Fail("EnumPrintersW", testing::kErrAccessDenied);
       },
       std::nullopt, "OpenPrinter \"P\": The printer name is invalid"},
      {"another failure", [](FakeWinApi& a) { a.Fail("OpenPrinterW", testing::kErrAccessDenied); },
       std::nullopt, "OpenPrinter \"P\": Access is denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Status and a sweep each meet the fault afresh.
    for (bool sweep : {false, true}) {
      SCOPED_TRACE(sweep ? "Statuses" : "Status");
      // The faults change the fake for good, so each run gets a new one. The job is submitted
      // before the fault is applied, otherwise there would be no handle to ask about.
      auto api = std::make_shared<FakeWinApi>();
      FakePrinter p;
      p.name = "P";
      api->AddPrinter(p);
      auto spooler = newWinSpoolerOver(api, base::Logger::New([](std::string_view) {}));
      ASSERT_TRUE(spooler.ok());
      auto h = (*spooler)->Submit(ctx, raw("label", 1));
      ASSERT_TRUE(h.ok()) << h.error().Message();
      c.fault(*api);

      std::vector<base::Result<SpoolStatus>> got;
      if (sweep) {
        int listed = api->CallCount("EnumPrintersW");  // by the submission's check
        // The same handle twice: both entries need the printer list to settle them, and they must
        // share one reading of it.
        got = (*spooler)->Statuses(ctx, {*h, *h});
        // The printer list is read once at most: its size, then its rows.
        EXPECT_LE(api->CallCount("EnumPrintersW") - listed, 2);
      } else {
        got.push_back((*spooler)->Status(ctx, *h));
      }
      std::string wantErr = c.wantErr;
      // The job's ID is known only after the submission, so the expected text is completed here; 5
      // is the length of "<job>".
      if (size_t at = wantErr.find("<job>"); at != std::string::npos) {
        wantErr.replace(at, 5, std::to_string(parseWinHandle(*h)->JobID));
      }
      for (const auto& st : got) {
        if (c.want) {
          ASSERT_TRUE(st.ok()) << st.error().Message();
          EXPECT_EQ(*st, *c.want);
        } else {
          ASSERT_FALSE(st.ok()) << static_cast<int>(*st);
          EXPECT_EQ(st.error().Message(), wantErr);
        }
      }
      api->SetOnEnumJobs(nullptr);
      api->SetOnGetJob(nullptr);
      EXPECT_TRUE(api->Counters().balanced());
    }
  }
}

TEST_F(WinSpoolerTest, CancelDeletesTheJob) {
  auto h = spooler->Submit(ctx, raw("x", 1));
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE(spooler->Cancel(ctx, *h));
  EXPECT_TRUE(api->Jobs()[0].deleted);
  // Cancelling twice is not silently accepted: the second call reports the spooler's refusal, so a
  // caller that may repeat a cancel has to expect an error for a job already gone.
  base::Error err = spooler->Cancel(ctx, *h);  // already gone: the spooler's error
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "SetJob delete " + std::to_string(api->Jobs()[0].id) +
                               " on \"P\": The parameter is incorrect");
  err = spooler->Cancel(ctx, "x:P");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "malformed spool handle \"x:P\": parse job ID \"x\": invalid syntax");
  EXPECT_TRUE(api->Counters().balanced());
}

TEST_F(WinSpoolerTest, JobsAreFoundByTheirTagWhileTheyAreQueued) {
  FakePrinter other;
  other.name = "Q";
  api->AddPrinter(other);
  // Submits a one-byte job under a given tag; the empty tag stands for a job submitted without
  // one.
  auto tagged = [&](const std::string& tag, const std::string& printer = "P") {
    SubmitRequest req = raw("x", 1);
    req.Tag = tag;
    req.PrinterSystemName = printer;
    auto h = spooler->Submit(ctx, req);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? *h : "";
  };
  std::string a = tagged("qbagent-job:a");
  std::string b = tagged("qbagent-job:b");
  tagged("");
  tagged("qbagent-job:q", "Q");
  // From here only the next submission is recorded, so the first EndDocPrinter and the first
  // SetJobNamedProperty found below belong to the same job.
  api->ClearCalls();
  std::string again = tagged("qbagent-job:a");  // a second attempt: the newer job wins

  // The tag rides in a job property, after the document is whole; the title
  // users see is untouched.
  auto calls = api->Calls();
  auto endDoc = std::find(calls.begin(), calls.end(), "EndDocPrinter");
  auto setTag = std::find(calls.begin(), calls.end(), "SetJobNamedProperty");
  // If the tag call were missing, its iterator would be the end and this comparison would still
  // hold; the next line rules that out. A missing EndDocPrinter fails here, as the end is not less
  // than anything in the list.
  EXPECT_LT(endDoc, setTag);
  EXPECT_NE(setTag, calls.end());
  FakeJob first = api->Jobs()[0];
  EXPECT_EQ(first.title, "T");
  EXPECT_EQ(first.properties,
            (std::map<std::string, std::string>{{"qbagent-tag", "qbagent-job:a"}}));
  // Index 2 is the job submitted with an empty tag: no property is written for it, not even an
  // empty one.
  EXPECT_TRUE(api->Jobs()[2].properties.empty());

  // Two jobs on P carry the tag ending in "a", and the later handle is expected. The empty tag
  // finds nothing although an untagged job waits on P, so jobs without a tag cannot be mistaken
  // for one another.
  struct Case {
    std::string printer, tag;
    std::optional<std::string> want;
  } cases[] = {
      {"P", "qbagent-job:a", again},
      {"P", "qbagent-job:b", b},
      {"P", "qbagent-job:c", std::nullopt},
      {"Q", "qbagent-job:a", std::nullopt},  // another printer's queue
      {"P", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = spooler->FindByTag(ctx, c.printer, c.tag);
    ASSERT_TRUE(found.ok()) << c.tag << ": " << found.error().Message();
    EXPECT_EQ(*found, c.want) << c.printer << " " << c.tag;
  }
  // A job that has left the queue cannot be found: Windows keeps none.
  auto gone = parseWinHandle(b);
  ASSERT_TRUE(gone.ok());
  api->RemoveJob(gone->JobID);
  auto found = spooler->FindByTag(ctx, "P", "qbagent-job:b");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_TRUE(api->Counters().balanced());
}

TEST_F(WinSpoolerTest, WithoutJobPropertiesJobsPrintUntaggedAndCannotBeLookedFor) {
  // Windows before 10: winspool.drv has no job named properties.
  api->Fail("SetJobNamedProperty", testing::kErrProcNotFound);
  // Failing to write the tag does not fail the job, which is already whole by then. Failing to
  // read tags does fail the lookup: an empty answer would tell the caller that the job is not
  // queued, and it might then print it a second time.
  api->Fail("GetJobNamedPropertyValue", testing::kErrProcNotFound);
  SubmitRequest req = raw("x", 1);
  req.Tag = "qbagent-job:a";
  auto h = spooler->Submit(ctx, req);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(api->Jobs()[0].state, FakeJob::kEnded);
  auto found = spooler->FindByTag(ctx, "P", "qbagent-job:a");
  ASSERT_FALSE(found.ok());
  std::string want =
      "GetJobNamedPropertyValue " + std::to_string(api->Jobs()[0].id) + " on \"P\": ";
  // Only the start is compared, up to the colon; what follows is the system's text for the error.
  EXPECT_EQ(found.error().Message().substr(0, want.size()), want);
  EXPECT_TRUE(api->Counters().balanced());
}

// ---- ListPrinters ------------------------------------------------------------------

TEST_F(WinSpoolerTest, PrinterStates) {
  struct Case {
    uint32_t status, attributes;
    std::string want;
  };
  // Either field can take a printer offline: the status through 0x2, 0x80 or 0x1000, the
  // attributes through 0x400. The status bits 0x1 and 0x8 leave it online.
  std::vector<Case> cases = {{0, 0, "online"},     {0x1, 0, "online"},     {0x2, 0, "offline"},
                             {0x80, 0, "offline"}, {0x1000, 0, "offline"}, {0, 0x400, "offline"},
                             {0x8, 0, "online"}};
  // Without the fixture's printer, index i of the list is case i.
  api->RemovePrinter("P");
  for (size_t i = 0; i < cases.size(); ++i) {
    FakePrinter p;
    p.name = "P" + std::to_string(i);
    p.status = cases[i].status;
    p.attributes = cases[i].attributes;
    api->AddPrinter(p);
  }
  auto list = spooler->ListPrinters(ctx);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*list)[i].SystemName, "P" + std::to_string(i));
    EXPECT_EQ((*list)[i].State, cases[i].want) << i;
    EXPECT_TRUE((*list)[i].Capabilities);
  }
  EXPECT_TRUE(api->Counters().balanced());
}

TEST_F(WinSpoolerTest, ListPrintersReportsTheCapabilityMap) {
  FakePrinter& p = api->Printer("P");
  // A driver that reports no copy count gets the ceiling of 999.
  p.copies = 0;
  // Names and sizes are matched by position, so Letter is 2159 x 2794. The JSON orders papers by
  // name, which puts A4 first although the driver gave it second.
  p.paperNames = {"Letter", "A4"};
  p.paperSizes = {{2159, 2794}, {2100, 2970}};
  // Equal horizontal and vertical values are written as one number: 600 x 600 becomes "600", while
  // 1200 x 600 keeps both. The list stays in the driver's order.
  p.resolutions = {{600, 600}, {1200, 600}};
  p.bins = {"Tray 1"};
  p.collate = 0;
  auto list = spooler->ListPrinters(ctx);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE((*list)[0].Capabilities);
  EXPECT_EQ(base::EncodeJSON(*(*list)[0].Capabilities),
            R"({"collate":false,"color":true,"copies_max":999,"custom_paper_size":false,)"
            R"("dpis":["600","1200x600"],"duplex":true,)"
            R"("papers":{"A4":[2100,2970],"Letter":[2159,2794]},"trays":["Tray 1"]})");
}

TEST(WinSpoolerEmptyTest, NoPrintersAndEnumerationFailure) {
  auto api = std::make_shared<FakeWinApi>();
  auto s = newWinSpoolerOver(api, nullptr);
  ASSERT_TRUE(s.ok());
  auto list = (*s)->ListPrinters(base::Context::Background());
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());

  FakePrinter p;
  p.name = "P";
  api->AddPrinter(p);
  // The count includes calls already made. The empty listing took one call, the second listing
  // takes calls 2 and 3, and the third takes 4 and 5. Call 5 fetches the rows, so the failure
  // comes after the size was read successfully.
  api->Fail("EnumPrintersW", testing::kErrAccessDenied, 5);  // 2nd call of the 3rd listing
  list = (*s)->ListPrinters(base::Context::Background());
  ASSERT_TRUE(list.ok());
  list = (*s)->ListPrinters(base::Context::Background());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(), "EnumPrinters: Access is denied");
}

// A winspool whose DeviceCapabilities fails for one printer (realWinspool only
// fails it for names holding a NUL, which enumeration cannot produce).
class CapsFailingWinspool : public winspool {
 public:
  // Apart from the capabilities of "Bad", the methods answer with a plain success: a default Error
  // means no error. The tests that use this class only list printers or read the logger.
  base::Error CancelJob(const base::ContextPtr&, const std::string&, uint32_t) override {
    return base::Error();
  }
  base::Result<winDevCaps> DeviceCapabilities(const base::ContextPtr&, const std::string& printer,
                                              const std::string&) override {
    if (printer == "Bad") return base::Error::New("invalid argument");
    // "Good" gets a record with its defaults, which shows what the map looks like when a driver
    // reports nothing.
    return winDevCaps{};
  }
  base::Result<std::vector<winJob>> EnumJobs(const base::ContextPtr&, const std::string&) override {
    return std::vector<winJob>{};
  }
  base::Result<std::vector<winPrinter>> EnumPrinters(const base::ContextPtr&) override {
    return std::vector<winPrinter>{{"Bad", "X", 0, 0}, {"Good", "Y", 0, 0}};
  }
  base::Result<WinJobStatus> JobStatus(const base::ContextPtr&, const std::string&,
                                       uint32_t) override {
    return WinJobStatus{};
  }
  base::Result<uint32_t> SubmitGDI(const base::ContextPtr&, const std::string&, const std::string&,
                                   const gdiOptions&, int, const GdiPageFunc&) override {
    return 0u;
  }
  base::Result<uint32_t> SubmitRaw(const base::ContextPtr&, const std::string&, const std::string&,
                                   const RawDocument&, int64_t) override {
    return 0u;
  }
  base::Result<std::optional<uint32_t>> FindTaggedJob(const base::ContextPtr&, const std::string&,
                                                      const std::string&) override {
    return std::optional<uint32_t>();
  }
  base::Error TagJob(const base::ContextPtr&, const std::string&, uint32_t,
                     const std::string&) override {
    return base::Error();
  }
};

TEST(WinSpoolerCapsTest, UnreadableCapabilitiesLeaveThePrinterWithoutAMap) {
  WinSpooler s(std::make_shared<CapsFailingWinspool>(), nullptr);
  auto list = s.ListPrinters(base::Context::Background());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  // A printer whose capabilities cannot be read stays in the list with its state; only its map is
  // absent. One bad driver must not hide the other printers.
  EXPECT_FALSE((*list)[0].Capabilities);
  EXPECT_EQ((*list)[0].State, "online");
  ASSERT_TRUE((*list)[1].Capabilities);
  // Lists the driver did not give, such as papers, dpis and trays, are left out of the map instead
  // of appearing empty, while the flags and the copy ceiling are always written here.
  EXPECT_EQ(base::EncodeJSON(*(*list)[1].Capabilities),
            R"({"collate":false,"color":false,"copies_max":999,"custom_paper_size":false,)"
            R"("duplex":false})");
}

// ---- winCapabilities -------------------------------------------------------------------

TEST(WinCapabilitiesTest, CopiesCeiling) {
  winDevCaps c;
  // Zero and negative counts mean that the driver gave no usable limit, so 999 takes their place.
  // A count of 1 is a real answer and stays 1.
  c.MaxCopies = -1;
  EXPECT_EQ(winCapabilities(c)["copies_max"], 999);
  c.MaxCopies = 0;
  EXPECT_EQ(winCapabilities(c)["copies_max"], 999);
  c.MaxCopies = 1;
  EXPECT_EQ(winCapabilities(c)["copies_max"], 1);
}

TEST(WinCapabilitiesTest, PapersDpisAndTrays) {
  winDevCaps c;
  // "Z-Fold" stands at positions 0 and 2, but there are only two sizes. The later entry wins, so
  // the first one's 1 x 2 is replaced by null. Keys are sorted by byte, which puts "b" after the
  // capitals and the UTF-8 name last.
  c.PaperNames = {"Z-Fold", "A4", "Z-Fold", "\xC3\x84rmel", "b"};
  c.PaperSizes = {{1, 2}, {2100, 2970}};
  // Unlike paper names, which are map keys, resolutions form a list: the repeated 600 x 600 stays
  // and gives "600" twice.
  c.Resolutions = {{600, 600}, {1200, 600}, {600, 600}};
  c.Bins = {"Upper", "Lower"};
  c.Color = c.Duplex = c.Collate = true;
  EXPECT_EQ(base::EncodeJSON(winCapabilities(c)),
            R"({"collate":true,"color":true,"copies_max":999,"custom_paper_size":false,)"
            R"("dpis":["600","1200x600","600"],"duplex":true,)"
            R"("papers":{"A4":[2100,2970],"Z-Fold":null,"b":null,"Ärmel":null},)"
            R"("trays":["Upper","Lower"]})");
}

TEST(WinCapabilitiesTest, TwoNamesOneSize) {
  winDevCaps c;
  c.PaperNames = {"A4", "A5"};
  // One size for two names: A5 is kept with null instead of being dropped or given A4's size, and
  // the shorter list is not read past its end.
  c.PaperSizes = {{2100, 2970}};
  EXPECT_EQ(base::EncodeJSON(winCapabilities(c)["papers"]), R"({"A4":[2100,2970],"A5":null})");
}

// ---- construction -------------------------------------------------------------------------

TEST(NewWinSpoolerTest, LoadFailureIsWrapped) {
  auto api = std::make_shared<FakeWinApi>();
  // The wrapped error adds text in front but still carries the numeric code, so callers can tell
  // causes apart without parsing the message.
  api->SetLoadError(126);
  auto s = newWinSpoolerOver(api, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "load winspool.drv: The specified module could not be found");
  // Fatal on purpose: the next line dereferences the same pointer.
  ASSERT_NE(s.error().As<base::WinErrorDetail>(), nullptr);
  EXPECT_EQ(s.error().As<base::WinErrorDetail>()->code, 126u);
}

TEST(NewWinSpoolerTest, LoggerFallsBackToTheDefault) {
  // The winspool passed here does not matter. A null logger is replaced at construction by the
  // shared default one, and the test compares the two directly.
  WinSpooler s(std::make_shared<CapsFailingWinspool>(), nullptr);
  EXPECT_EQ(s.logger(), base::Logger::Default());
}

}  // namespace
}  // namespace qb::spooler::win
