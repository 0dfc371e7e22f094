// realWinspool's spooler operations over the in-memory Win32 fake:
// the two-call patterns, name slots, partial writes, GetJob's error 87 and
// the release of every handle, document and page on every path.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "spooler/win/win32_api.h"
#include "spooler/win/winspool.h"
#include "support/temp_dir.h"
#include "support/win32_api_fake.h"

namespace qb::spooler::win {
namespace {

using testing::FakeJob;
using testing::FakePrinter;
using testing::FakeWinApi;

// Each fixture test runs a real realWinspool against one fake that holds a single printer, "P".
// The test sets up or breaks the fake through api, calls ws, then judges both the returned result
// and what the fake recorded. ws shares ownership of the same fake, so a change made through api,
// even from a hook during a ws call, takes effect at once.
class WinspoolRealTest : public ::testing::Test {
 protected:
  WinspoolRealTest()
      : api(std::make_shared<FakeWinApi>()),
        ws(api, base::Logger::New([](std::string_view) {})),
        ctx(base::Context::Background()) {
    // Only the name is set. Tests that read other fields rely on FakePrinter's defaults, such as
    // the port "USB001" expected by the listing test.
    FakePrinter p;
    p.name = "P";
    api->AddPrinter(p);
  }
  // Compares what was opened and started with what was closed and ended. Failure tests call it as
  // well, because an early return is where a handle, page or document would be left open. It uses
  // EXPECT, so the test goes on and the message prints every counter.
  void ExpectBalanced() {
    testing::FakeCounters c = api->Counters();
    EXPECT_TRUE(c.balanced()) << "opens " << c.printerOpens << " closes " << c.printerCloses
                              << " docs " << c.docStarts << "/" << c.docEnds << " pages "
                              << c.pageStarts << "/" << c.pageEnds << " bad " << c.badHandles
                              << " order " << c.outOfOrder;
  }

  // Must stay declared before ws: members are built in declaration order, and ws is constructed
  // from this pointer.
  std::shared_ptr<FakeWinApi> api;
  realWinspool ws;
  base::ContextPtr ctx;
};

// ---- EnumPrinters ----------------------------------------------------------

TEST(WinspoolEnumTest, NoPrintersIsAnEmptyListWithoutError) {
  // Built by hand instead of with the fixture, whose constructor already adds a printer and would
  // make the empty list impossible.
  auto api = std::make_shared<FakeWinApi>();
  realWinspool ws(api, nullptr);
  auto list = ws.EnumPrinters(base::Context::Background());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(api->CallCount("EnumPrintersW"), 1);  // no second call for 0 bytes

  // A size query that fails is no machine without printers.
  api->Fail("EnumPrintersW", testing::kErrAccessDenied);
  list = ws.EnumPrinters(base::Context::Background());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(), "EnumPrinters: Access is denied");
}

// The service no longer stops with the Print Spooler: while it restarts the
// calls fail saying so, and the next one after it is back works.
TEST(WinspoolEnumTest, ASpoolerRestartFailsCallsClearlyUntilItIsBack) {
  auto api = std::make_shared<FakeWinApi>();
  api->AddPrinter({.name = "Zebra"});
  realWinspool ws(api, nullptr);
  api->Fail("EnumPrintersW", testing::kErrRpcServerUnavailable, 2);  // the fetch
  auto list = ws.EnumPrinters(base::Context::Background());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(),
            "EnumPrinters: The RPC server is unavailable (the Print Spooler service is stopped or "
            "restarting)");
  // The same ws object is used again with nothing reset, so a failed listing must leave no state
  // behind that spoils the next one.
  list = ws.EnumPrinters(base::Context::Background());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(list->size(), 1u);
}

// Row 0 is the fixture's "P" and row 1 the printer added here. The non-ASCII name has to survive
// the way through the wide-character API and back to UTF-8.
TEST_F(WinspoolRealTest, EnumPrintersReadsEveryRowInSpoolerOrder) {
  FakePrinter q;
  q.name = "Büro Laser";
  q.port = "CUPS:laser";
  q.status = 0x80;
  q.attributes = 0x400;
  api->AddPrinter(q);
  auto list = ws.EnumPrinters(ctx);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "P");
  EXPECT_EQ((*list)[0].Port, "USB001");
  EXPECT_EQ((*list)[1].Name, "Büro Laser");
  EXPECT_EQ((*list)[1].Port, "CUPS:laser");
  EXPECT_EQ((*list)[1].Status, 0x80u);
  EXPECT_EQ((*list)[1].Attributes, 0x400u);
}

TEST_F(WinspoolRealTest, EnumPrintersSecondCallFailureIsNotRetried) {
  // The size query succeeds and the second call, the fetch, reports a buffer that is too small, as
  // if a printer had been added in between. The count of 2 below proves there is no further
  // attempt, unlike EnumJobs, which tries again when its queue grows.
  api->Fail("EnumPrintersW", testing::kErrInsufficientBuffer, 2);
  auto list = ws.EnumPrinters(ctx);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Message(),
            "EnumPrinters: The data area passed to a system call is too small");
  // The numeric code has to stay attached to the error, so that callers can branch on it without
  // parsing the message.
  ASSERT_NE(list.error().As<base::WinErrorDetail>(), nullptr);
  EXPECT_EQ(list.error().As<base::WinErrorDetail>()->code, testing::kErrInsufficientBuffer);
  EXPECT_EQ(api->CallCount("EnumPrintersW"), 2);
}

// ---- DeviceCapabilities ----------------------------------------------------

TEST_F(WinspoolRealTest, DeviceCapabilitiesFillsEveryField) {
  // A reference into the fake: what is assigned to p below is what the driver answers, with no
  // need to add the printer again.
  FakePrinter& p = api->Printer("P");
  p.duplex = 1;
  p.collate = 0;
  p.color = 1;
  p.copies = 250;
  p.paperNames = {"A4", "Letter"};
  // Sizes are width and height in tenths of a millimetre, so A4 is 2100 by 2970. They must come
  // back in the order of the names, since a size belongs to the name at the same index.
  p.paperSizes = {{2100, 2970}, {2159, 2794}};
  p.bins = {"Auto", "Tray 1"};
  p.resolutions = {{600, 600}, {1200, 600}};
  auto caps = ws.DeviceCapabilities(ctx, "P", "USB001");
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  EXPECT_TRUE(caps->Duplex);
  EXPECT_FALSE(caps->Collate);
  EXPECT_TRUE(caps->Color);
  EXPECT_EQ(caps->MaxCopies, 250);
  EXPECT_EQ(caps->PaperNames, (std::vector<std::string>{"A4", "Letter"}));
  EXPECT_EQ(caps->PaperSizes,
            (std::vector<std::pair<int32_t, int32_t>>{{2100, 2970}, {2159, 2794}}));
  EXPECT_EQ(caps->Bins, (std::vector<std::string>{"Auto", "Tray 1"}));
  EXPECT_EQ(caps->Resolutions, (std::vector<std::pair<int32_t, int32_t>>{{600, 600}, {1200, 600}}));
}

TEST_F(WinspoolRealTest, NamesThatFillTheirSlotKeepEveryUnit) {
  FakePrinter& p = api->Printer("P");
  // Windows returns paper names in slots of 64 characters and bin names in slots of 24. A name
  // that fills its slot has no terminating NUL, so reading must stop at the slot's end or it would
  // run into the next name. The 70-character name is cut to 64.
  std::string paper64(64, 'p');
  std::string bin24(24, 'b');
  p.paperNames = {paper64, "", std::string(70, 'x')};
  p.bins = {bin24, "B"};
  auto caps = ws.DeviceCapabilities(ctx, "P", "USB001");
  ASSERT_TRUE(caps.ok());
  // Dropping the empty name would move every later name to a lower index and pair it with another
  // paper's size.
  ASSERT_EQ(caps->PaperNames.size(), 3u);  // the empty name stays
  EXPECT_EQ(caps->PaperNames[0], paper64);
  EXPECT_EQ(caps->PaperNames[1], "");
  EXPECT_EQ(caps->PaperNames[2], std::string(64, 'x'));
  EXPECT_EQ(caps->Bins, (std::vector<std::string>{bin24, "B"}));
}

TEST_F(WinspoolRealTest, FailedPaperSizeQueryKeepsNamesAndLeavesSizesEmpty) {
  FakePrinter& p = api->Printer("P");
  p.paperNames = {"A", "B", "C", "D", "E"};
  p.paperSizes = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  // Only these two queries fail. Their lists come back empty, not filled with zero pairs, and the
  // names are kept. A caller therefore cannot assume that PaperSizes is as long as PaperNames:
  // here it is 0 against 5.
  p.failFetch = {kDcPaperSize, kDcEnumResolutions};
  p.resolutions = {{300, 300}};
  auto caps = ws.DeviceCapabilities(ctx, "P", "USB001");
  ASSERT_TRUE(caps.ok());
  EXPECT_EQ(caps->PaperNames.size(), 5u);
  EXPECT_TRUE(caps->PaperSizes.empty());
  EXPECT_TRUE(caps->Resolutions.empty());
}

TEST_F(WinspoolRealTest, OnlyAnAnswerOfOneCountsAsTrue) {
  // DeviceCapabilities returns -1 for a query that fails or is not supported. A plain nonzero test
  // would read that, and the 2, as a feature the printer has.
  for (int32_t answer : {2, 0, -1}) {
    FakePrinter& p = api->Printer("P");
    p.duplex = p.collate = p.color = answer;
    auto caps = ws.DeviceCapabilities(ctx, "P", "USB001");
    ASSERT_TRUE(caps.ok());
    EXPECT_FALSE(caps->Duplex) << answer;
    EXPECT_FALSE(caps->Collate) << answer;
    EXPECT_FALSE(caps->Color) << answer;
  }
}

TEST_F(WinspoolRealTest, DriverFailingEveryQueryGivesAnEmptyRecordAndNoError) {
  api->Printer("P").paperNames = {"A4"};
  api->Fail("DeviceCapabilitiesW", testing::kErrAccessDenied);
  auto caps = ws.DeviceCapabilities(ctx, "P", "USB001");
  ASSERT_TRUE(caps.ok());
  EXPECT_FALSE(caps->Duplex || caps->Collate || caps->Color);
  // The driver's -1 is passed on as "not known", which a caller must tell apart from a real limit.
  // The flags have no such third value and fall back to false.
  EXPECT_EQ(caps->MaxCopies, -1);
  EXPECT_TRUE(caps->PaperNames.empty() && caps->PaperSizes.empty() && caps->Bins.empty() &&
              caps->Resolutions.empty());
}

TEST_F(WinspoolRealTest, NamesWithANulAreRefusedBeforeAnyWindowsCall) {
  // The explicit length keeps the NUL inside the string; built from the literal alone it would end
  // at "P". Windows would stop at that NUL too and address printer "P" instead of the name given,
  // so the name is refused, even when the NUL is its last character.
  auto caps = ws.DeviceCapabilities(ctx, std::string("P\0x", 3), "USB001");
  ASSERT_FALSE(caps.ok());
  EXPECT_EQ(caps.error().Message(), "invalid argument");
  caps = ws.DeviceCapabilities(ctx, "P", std::string("U\0", 2));
  ASSERT_FALSE(caps.ok());
  EXPECT_EQ(caps.error().Message(), "invalid argument");
  EXPECT_TRUE(api->Calls().empty());
}

// ---- SubmitRaw -------------------------------------------------------------

TEST_F(WinspoolRealTest, SubmitRawWritesARawDocumentAndReleasesInReverseOrder) {
  // The job id returned here is the key to the fake's record. The exact call list below fixes the
  // nesting: the page ends before the document, and the document before the handle is closed.
  auto job = ws.SubmitRaw(ctx, "P", "T", "hello", 1);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  auto j = api->Job(*job);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->data, "hello");
  EXPECT_EQ(j->title, "T");
  EXPECT_EQ(j->datatype, "RAW");
  EXPECT_EQ(j->state, FakeJob::kEnded);
  EXPECT_EQ(j->pagesStarted, 1);
  EXPECT_EQ(j->pagesEnded, 1);
  EXPECT_EQ(api->Calls(), (std::vector<std::string>{
                              "OpenPrinterW", "StartDocPrinterW", "StartPagePrinter",
                              "WritePrinter", "EndPagePrinter", "EndDocPrinter", "ClosePrinter"}));
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, PartialWriteContinuesWithTheRest) {
  // The first write accepts 4096 of the 10000 bytes offered, so the second must offer 10000 - 4096
  // = 5904, starting at byte 4096.
  api->SetWriteSize([](uint32_t offered, int call) { return call == 1 ? 4096u : offered; });
  std::string doc(10000, 'a');
  // The running alphabet exposes a wrong restart point: byte 4096 is an 'o', since 4096 % 26 is
  // 14, while starting over from the beginning would put an 'a' there.
  for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>('a' + i % 26);
  auto job = ws.SubmitRaw(ctx, "P", "T", doc, 1);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  auto j = api->Job(*job);
  EXPECT_EQ(j->offered, (std::vector<uint32_t>{10000, 5904}));
  EXPECT_EQ(j->data, doc);
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, AWriteCountAboveTheOfferNeverRunsPastTheEnd) {
  // 4096 first, then the spooler claims far more than the 5904 offered.
  api->SetWriteSize([](uint32_t, int call) { return call == 1 ? 4096u : 99999u; });
  std::string doc(10000, 'z');
  auto job = ws.SubmitRaw(ctx, "P", "T", doc, 1);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  auto j = api->Job(*job);
  // After the first write 5904 bytes remain. Subtracting the claimed 99999 from that would wrap an
  // unsigned remainder to a huge value and keep the loop writing, so the count has to be limited
  // to what was offered. No third offer may appear.
  EXPECT_EQ(j->offered, (std::vector<uint32_t>{10000, 5904}));
  EXPECT_EQ(j->bytes, 10000u);
}

TEST_F(WinspoolRealTest, CopiesAreWrittenOneAfterAnotherFromTheSameBuffer) {
  // Odd calls take 4 bytes and even calls take the rest, so each 10-byte copy needs two writes,
  // offering 10 and then 6. Three copies make the six offers checked below.
  api->SetWriteSize([](uint32_t offered, int call) { return call % 2 == 1 ? 4u : offered; });
  std::string doc = "0123456789";
  auto job = ws.SubmitRaw(ctx, "P", "T", doc, 3);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  auto j = api->Job(*job);
  EXPECT_EQ(j->data, doc + doc + doc);
  EXPECT_EQ(j->offered, (std::vector<uint32_t>{10, 6, 10, 6, 10, 6}));
  // Steps of two visit the first write of each copy. The same address every time shows that the
  // copies are not joined into one larger buffer first.
  for (size_t i = 0; i < j->writeBuffers.size(); i += 2) {
    EXPECT_EQ(j->writeBuffers[i], j->writeBuffers[0]);
  }
  EXPECT_EQ(api->CallCount("StartDocPrinterW"), 1);  // one spooler document
}

// A staged file is read a piece at a time and each copy read again: a large
// document is never held whole, and every byte arrives in order.
TEST_F(WinspoolRealTest, AStagedFileIsWrittenPieceByPiece) {
  qb::testing::TempDir dir;
  // The size is 2621447 bytes: two full pieces of 1 MiB and a last one of 524295, so the end of a
  // copy does not fall on a piece boundary.
  std::string doc((5 << 20) / 2 + 7, '\0');
  // i * 7 alone repeats every 256 bytes, and swapped 1 MiB pieces would then compare equal. The i
  // / 4099 term makes them differ.
  for (size_t i = 0; i < doc.size(); ++i) doc[i] = static_cast<char>(i * 7 + i / 4099);
  std::string path = dir.path() + "/doc";
  // WriteFile returns an error object that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(base::WriteFile(path, doc, 0600));
  auto file = base::InputFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto job = ws.SubmitRaw(ctx, "P", "T", RawDocument(**file), 2);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  auto j = api->Job(*job);
  EXPECT_EQ(j->data, doc + doc);
  constexpr uint32_t kPiece = 1 << 20;
  const uint32_t last = static_cast<uint32_t>(doc.size() - 2 * kPiece);
  // The second copy starts again with a full piece: the short end of one copy is not filled up
  // with the start of the next.
  EXPECT_EQ(j->offered, (std::vector<uint32_t>{kPiece, kPiece, last, kPiece, kPiece, last}));
  ExpectBalanced();
}

// A staged file that turns out shorter than it was (or cannot be read) must
// not print a part: the job is deleted and the error says how far it got.
TEST_F(WinspoolRealTest, AStagedFileThatEndsEarlyDeletesTheJob) {
  qb::testing::TempDir dir;
  std::string path = dir.path() + "/doc";
  ASSERT_FALSE(base::WriteFile(path, std::string(3000, 'x'), 0600));
  auto file = base::InputFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  // The truncation has to come after Open, which is where the expected length of 3000 is taken.
  // Before it, the file would simply be a complete document of 1000 bytes.
  std::filesystem::resize_file(std::filesystem::u8path(path), 1000);  // truncated under it
  auto job = ws.SubmitRaw(ctx, "P", "T", RawDocument(**file), 1);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "read the document: it ended after 1000 of 3000 bytes");
  // The one SetJobW call is the delete. The 1000 bytes that could be read may already be in the
  // spooler by then, so returning an error alone would not keep them off the paper.
  EXPECT_EQ(api->CallCount("SetJobW"), 1);
  ExpectBalanced();
}

// Raw copies are the document written again, which any printer takes: the
// driver's copy count (DC_COPIES, 1 for label and receipt drivers) plays no
// part. What is bounded is the bytes the copies write, 1 GiB a job, and a
// count beyond it is refused before any Windows call.
TEST_F(WinspoolRealTest, RawCopiesAreBoundedByTheirBytesNotByTheDriver) {
  // The limit is inclusive: 1024 copies of 1 MiB are exactly 1073741824 bytes and print, while
  // copy 1025 brings the total to 1074790400 and is refused. In the last case the product, 3 times
  // INT64_MAX, does not fit in 64 bits, yet the message must show it in full, so it cannot come
  // from a plain 64-bit multiplication.
  struct Case {
    int32_t driverMax;  // DC_COPIES; -1 when the driver does not say
    size_t size;
    int64_t copies;
    std::string wantErr;  // empty: printed
  } cases[] = {
      {1, 5, 3, ""},  // three labels on a label printer
      {-1, 5, 1000, ""},
      {1, 1 << 20, 1024, ""},  // 1 GiB exactly
      {1, 1 << 20, 1025,
       "1025 copies of 1048576 bytes would write 1074790400 bytes; at most 1073741824 are "
       "written for one job"},
      {999, 1, 1073741825,
       "1073741825 copies of 1 bytes would write 1073741825 bytes; at most 1073741824 are "
       "written for one job"},
      {1, 3, INT64_MAX,
       "9223372036854775807 copies of 3 bytes would write 27670116110564327421 bytes; at most "
       "1073741824 are written for one job"},
  };
  // The fake keeps only the first 1024 bytes of a job's data, so the 1 GiB case is counted without
  // being held in memory.
  api->SetKeepBytes(1 << 10);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " x " + std::to_string(c.copies));
    api->Printer("P").copies = c.driverMax;
    // Each case is judged by its own calls; otherwise those of the printed cases would break the
    // check that a refused job made none.
    api->ClearCalls();
    std::string doc(c.size, 'L');
    // A distinct first byte marks where each copy begins, so a copy that is cut short or shifted
    // shows up in the joined data.
    doc.front() = '^';
    auto job = ws.SubmitRaw(ctx, "P", "T", doc, c.copies);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(job.ok()) << job.error().Message();
      auto j = api->Job(*job);
      EXPECT_EQ(j->bytes, c.size * static_cast<uint64_t>(c.copies));
      // No document here is larger than one 1 MiB piece and the fake accepts each offer whole, so
      // there is exactly one write per copy.
      EXPECT_EQ(j->offered.size(), static_cast<size_t>(c.copies));
      // Content can be compared only when nothing was cut off: 5 x 3 = 15 bytes qualifies, 5 x
      // 1000 does not.
      if (c.size * static_cast<uint64_t>(c.copies) <= 1024u) {  // all of it kept
        std::string want;
        for (int64_t i = 0; i < c.copies; ++i) want += doc;
        EXPECT_EQ(j->data, want);
      }
      EXPECT_EQ(api->CallCount("DeviceCapabilitiesW"), 0);
    } else {
      ASSERT_FALSE(job.ok());
      EXPECT_EQ(job.error().Message(), c.wantErr);
      EXPECT_TRUE(api->Calls().empty()) << "nothing spooled, no printer opened";
    }
    ExpectBalanced();
  }
}

TEST_F(WinspoolRealTest, CancelBetweenCopiesDeletesTheJob) {
  auto cancellable = base::Context::WithCancel(base::Context::Background());
  // The second copy's write is where the user cancels.
  api->SetWriteSize([&](uint32_t offered, int call) {
    // The cancel arrives while the second write is in progress, and that write still completes.
    // The context is looked at before the next copy, so two copies of the five reach the spooler.
    if (call == 2) cancellable->Cancel();
    return offered;
  });
  auto job = ws.SubmitRaw(cancellable, "P", "T", "copy", 5);
  ASSERT_FALSE(job.ok());
  EXPECT_TRUE(job.error().Is(base::ErrCanceled)) << job.error().Message();
  // The fake still lists a deleted job and marks it, which is how the test can inspect what had
  // been written.
  ASSERT_EQ(api->Jobs().size(), 1u);
  FakeJob j = api->Jobs()[0];
  EXPECT_TRUE(j.deleted) << "a cancelled job must not print";
  EXPECT_EQ(j.data, "copycopy");  // no third copy was written
  ExpectBalanced();
}

// A large document is written a piece at a time, and its job's time limit
// is looked at between pieces: a deadline passing during the first piece
// stops the writing there, and the job is deleted before its document ends.
TEST_F(WinspoolRealTest, DeadlineBetweenPiecesDeletesTheJob) {
  std::string doc((5 << 20) / 2, 'r');  // three pieces
  auto limited =
      base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  // The first piece takes until the deadline has passed.
  api->SetWriteSize([&](uint32_t offered, int call) {
    // Wait blocks until the context ends, so the deadline passes inside the first write without a
    // guessed sleep. The 300 ms only have to be long enough to get that far; a context that ended
    // sooner would spool nothing at all.
    if (call == 1) limited->Wait();
    return offered;
  });
  auto job = ws.SubmitRaw(limited, "P", "T", doc, 1);
  ASSERT_FALSE(job.ok());
  EXPECT_TRUE(job.error().Is(base::ErrDeadlineExceeded)) << job.error().Message();
  EXPECT_EQ(job.error().Message(), "WritePrinter on \"P\": context deadline exceeded");
  ASSERT_EQ(api->Jobs().size(), 1u);
  FakeJob j = api->Jobs()[0];
  EXPECT_TRUE(j.deleted) << "a job stopped halfway must not print";
  EXPECT_EQ(j.offered, std::vector<uint32_t>{1u << 20}) << "no second piece was written";
  // Deleted while open, then its page and document end and the printer closes.
  std::vector<std::string> c = api->Calls();
  EXPECT_EQ(
      std::vector<std::string>(c.end() - 4, c.end()),
      (std::vector<std::string>{"SetJobW", "EndPagePrinter", "EndDocPrinter", "ClosePrinter"}));
  ExpectBalanced();
}

// A job whose context ended while it waited for its turn opens no printer.
TEST_F(WinspoolRealTest, AnEndedContextSpoolsNothing) {
  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled->Cancel();
  // An empty duration is a timeout of zero, so this context has expired before it is used.
  auto expired = base::Context::WithTimeout(base::Context::Background(), {});
  for (const auto& [ended, want] :
       {std::pair{cancelled, base::ErrCanceled}, std::pair{expired, base::ErrDeadlineExceeded}}) {
    auto job = ws.SubmitRaw(ended, "P", "T", "abc", 2);
    ASSERT_FALSE(job.ok());
    EXPECT_TRUE(job.error().Is(want)) << job.error().Message();
  }
  EXPECT_TRUE(api->Calls().empty());
  EXPECT_TRUE(api->Jobs().empty());
}

TEST_F(WinspoolRealTest, CopiesBelowOneWriteOnce) {
  // Zero and negative counts are not refused but taken as one copy.
  for (int64_t copies : {0, -5}) {
    auto job = ws.SubmitRaw(ctx, "P", "T", "x", copies);
    ASSERT_TRUE(job.ok());
    EXPECT_EQ(api->Job(*job)->data, "x");
  }
}

TEST_F(WinspoolRealTest, EmptyDocumentMakesAJobWithNothingWritten) {
  // However many copies: nothing to write is no reason to loop.
  for (int64_t copies : {int64_t{3}, INT64_MAX}) {
    auto job = ws.SubmitRaw(ctx, "P", "T", "", copies);
    ASSERT_TRUE(job.ok()) << job.error().Message();
    auto j = api->Job(*job);
    EXPECT_EQ(j->state, FakeJob::kEnded);
    EXPECT_EQ(j->bytes, 0u);
  }
  EXPECT_EQ(api->CallCount("WritePrinter"), 0);
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, FailedWriteEndsTheJobWithWhatWasWritten) {
  // Each write accepts 3 bytes: the first takes "abc", and the second, which should take "def", is
  // the one made to fail.
  api->SetWriteSize([](uint32_t, int) { return 3u; });
  api->Fail("WritePrinter", testing::kErrAccessDenied, 2);
  auto job = ws.SubmitRaw(ctx, "P", "T", "abcdef", 1);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "WritePrinter on \"P\": Access is denied");
  ASSERT_EQ(api->Jobs().size(), 1u);
  FakeJob j = api->Jobs()[0];
  EXPECT_EQ(j.state, FakeJob::kEnded);  // ended, not aborted
  EXPECT_EQ(j.data, "abc");
  std::vector<std::string> calls = api->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
            (std::vector<std::string>{"EndPagePrinter", "EndDocPrinter", "ClosePrinter"}));
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, WriteOfNothingFails) {
  // The call succeeds but accepts nothing. Offering the rest again would make no progress and
  // could loop forever, so a count of zero is turned into an error with its own text, there being
  // no Windows error to report.
  api->SetWriteSize([](uint32_t, int) { return 0u; });
  auto job = ws.SubmitRaw(ctx, "P", "T", "abc", 1);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "WritePrinter on \"P\" wrote nothing");
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, StartDocFailureClosesThePrinter) {
  api->Fail("StartDocPrinterW", testing::kErrAccessDenied);
  auto job = ws.SubmitRaw(ctx, "P", "T", "abc", 1);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "StartDocPrinter on \"P\": Access is denied");
  // No document was started, so neither EndDocPrinter nor a page call may appear; only the handle
  // has to be released.
  EXPECT_EQ(api->Calls(),
            (std::vector<std::string>{"OpenPrinterW", "StartDocPrinterW", "ClosePrinter"}));
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, StartPageFailureEndsTheDocumentAndClosesThePrinter) {
  api->Fail("StartPagePrinter", testing::kErrAccessDenied);
  auto job = ws.SubmitRaw(ctx, "P", "T", "abc", 1);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "StartPagePrinter on \"P\": Access is denied");
  // The document had begun but the page had not, so EndDocPrinter is called and EndPagePrinter is
  // not.
  EXPECT_EQ(api->Calls(),
            (std::vector<std::string>{"OpenPrinterW", "StartDocPrinterW", "StartPagePrinter",
                                      "EndDocPrinter", "ClosePrinter"}));
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, OpenPrinterFailureNamesThePrinter) {
  // No failure is injected: the fake has no printer of this name. The quotes in it must come out
  // escaped, so that the message shows where the name ends. A failed open yields no handle, so
  // nothing is to be closed.
  auto job = ws.SubmitRaw(ctx, "Nope \"x\"", "T", "abc", 1);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "OpenPrinter \"Nope \\\"x\\\"\": The printer name is invalid");
  ASSERT_NE(job.error().As<base::WinErrorDetail>(), nullptr);
  EXPECT_EQ(job.error().As<base::WinErrorDetail>()->code, testing::kErrInvalidPrinterName);
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, NulInTitleOrPrinterIsRefusedBeforeAnyWindowsCall) {
  auto job = ws.SubmitRaw(ctx, "P", std::string("a\0b", 3), "abc", 1);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "invalid argument");
  job = ws.SubmitRaw(ctx, std::string("P\0", 2), "T", "abc", 1);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "invalid argument");
  EXPECT_TRUE(api->Calls().empty());
}

// ---- JobStatus and CancelJob -----------------------------------------------

TEST_F(WinspoolRealTest, JobStatusReadsTheStatusBits) {
  auto job = ws.SubmitRaw(ctx, "P", "T", "abc", 1);
  ASSERT_TRUE(job.ok());
  api->SetJobStatus(*job, 0x10);
  auto st = ws.JobStatus(ctx, "P", *job);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(st->Found);
  EXPECT_EQ(st->Status, 0x10u);
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, JobThatLeftTheQueueIsNotFoundWithoutError) {
  auto job = ws.SubmitRaw(ctx, "P", "T", "abc", 1);
  ASSERT_TRUE(job.ok());
  api->RemoveJob(*job);
  // The size query reports nothing.
  auto st = ws.JobStatus(ctx, "P", *job);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_FALSE(st->Found);
  EXPECT_EQ(st->Status, 0u);
  // One call only: once the size query says the job is gone, no fetch follows. The second lookup
  // adds a size query and a fetch, which makes 3.
  EXPECT_EQ(api->CallCount("GetJobW"), 1);
  // The size query reports a size and the fetch fails with error 87.
  api->SetGoneJobFailsFetch(true);
  st = ws.JobStatus(ctx, "P", *job);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_FALSE(st->Found);
  EXPECT_EQ(api->CallCount("GetJobW"), 3);
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, OtherGetJobFailuresAreErrors) {
  auto job = ws.SubmitRaw(ctx, "P", "T", "abc", 1);
  ASSERT_TRUE(job.ok());
  // The size query works and the fetch is denied. Only error 87 means that the job left the queue;
  // treating any other failure that way would make a job that is still waiting look finished.
  api->Fail("GetJobW", testing::kErrAccessDenied, 2);
  auto st = ws.JobStatus(ctx, "P", *job);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "GetJob " + std::to_string(*job) + " on \"P\": Access is denied");
  st = ws.JobStatus(ctx, "Q", *job);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "OpenPrinter \"Q\": The printer name is invalid");
  ExpectBalanced();
}

// A printer deleted while a job waits in it, before it is opened or while a
// handle to it is open: the queries fail with ERROR_INVALID_PRINTER_NAME and
// never read as a job that left the queue.
TEST_F(WinspoolRealTest, APrinterThatIsGoneFailsWithInvalidPrinterName) {
  auto job = ws.SubmitRaw(ctx, "P", "T", "abc", 1);
  ASSERT_TRUE(job.ok());
  // Looks at the attached code and not at the text, which differs with the call that failed. The
  // pointer is null when an error carries no Windows code.
  auto invalidName = [](const base::Error& err) {
    const auto* code = err.As<base::WinErrorDetail>();
    return code != nullptr && code->code == testing::kErrInvalidPrinterName;
  };
  const std::string getJob = "GetJob " + std::to_string(*job) + " on \"P\": ";
  const std::string printerName = "The printer name is invalid";

  // Gone once opened: the size query of GetJob, and the listing.
  api->SetOnGetJob([&](int) { api->RemovePrinter("P"); });
  auto st = ws.JobStatus(ctx, "P", *job);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), getJob + printerName);
  EXPECT_TRUE(invalidName(st.error()));
  api->SetOnGetJob(nullptr);
  // The first hook removed "P", so it is put back; otherwise EnumJobs would already fail at
  // OpenPrinter and never reach its own hook.
  api->AddPrinter(FakePrinter{"P"});
  api->SetOnEnumJobs([&](int) { api->RemovePrinter("P"); });
  auto jobs = ws.EnumJobs(ctx, "P");
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error().Message(), "EnumJobs on \"P\": " + printerName);
  EXPECT_TRUE(invalidName(jobs.error()));
  api->SetOnEnumJobs(nullptr);

  // Gone before: OpenPrinter.
  st = ws.JobStatus(ctx, "P", *job);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "OpenPrinter \"P\": " + printerName);
  EXPECT_TRUE(invalidName(st.error()));
  jobs = ws.EnumJobs(ctx, "P");
  ASSERT_FALSE(jobs.ok());
  EXPECT_TRUE(invalidName(jobs.error()));
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, EnumJobsReadsTheWholeQueueOrFails) {
  auto jobs = ws.EnumJobs(ctx, "P");
  ASSERT_TRUE(jobs.ok()) << jobs.error().Message();
  EXPECT_TRUE(jobs->empty());

  auto first = ws.SubmitRaw(ctx, "P", "T", "abc", 1);
  ASSERT_TRUE(first.ok());
  api->SetJobStatus(*first, 0x10);
  // Jobs spooled while the queue is being listed: the first fetches find the
  // buffer too small.
  int arrivals = 3;
  // The hook submits through the same ws that is busy listing, so EnumJobs must not hold a lock
  // that SubmitRaw needs. arrivals is captured by reference, which lets the test start new
  // arrivals later by assigning to it.
  api->SetOnEnumJobs([&](int) {
    if (arrivals-- > 0) {
      EXPECT_TRUE(ws.SubmitRaw(ctx, "P", "late", "x", 1).ok());
    }
  });
  jobs = ws.EnumJobs(ctx, "P");
  ASSERT_TRUE(jobs.ok()) << jobs.error().Message();
  std::vector<std::pair<uint32_t, uint32_t>> got, want;
  for (const winJob& j : *jobs) got.emplace_back(j.ID, j.Status);
  // The expected list comes from the fake's own records, so ids, status bits and order are
  // compared together. The first job and three late ones make 4.
  for (const FakeJob& j : api->Jobs()) want.emplace_back(j.id, j.status);
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(got, want);

  // A queue that grows before every fetch is given up on, not listed short.
  arrivals = 1000;
  jobs = ws.EnumJobs(ctx, "P");
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error().Message(),
            "EnumJobs on \"P\": The data area passed to a system call is too small");
  api->SetOnEnumJobs(nullptr);

  // A failed size query is an error, not an empty queue.
  api->Printer("P").enumJobsError = testing::kErrAccessDenied;
  jobs = ws.EnumJobs(ctx, "P");
  ASSERT_FALSE(jobs.ok());
  EXPECT_EQ(jobs.error().Message(), "EnumJobs on \"P\": Access is denied");
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, CancelJobDeletesTheJob) {
  auto job = ws.SubmitRaw(ctx, "P", "T", "abc", 1);
  ASSERT_TRUE(job.ok());
  // An error object that is false means success.
  ASSERT_FALSE(ws.CancelJob(ctx, "P", *job));
  EXPECT_TRUE(api->Job(*job)->deleted);
  ExpectBalanced();
}

TEST_F(WinspoolRealTest, CancelJobHasNoNotFoundCase) {
  // Job 77 was never submitted. JobStatus reports a missing job as not found without an error, but
  // CancelJob returns the Windows failure, so a caller that accepts a job already being gone has
  // to handle that itself.
  base::Error err = ws.CancelJob(ctx, "P", 77);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "SetJob delete 77 on \"P\": The parameter is incorrect");
  err = ws.CancelJob(ctx, "Q", 77);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "OpenPrinter \"Q\": The printer name is invalid");
  ExpectBalanced();
}

}  // namespace
}  // namespace qb::spooler::win
