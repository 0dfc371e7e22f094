// The PDF print path end to end: a job's PDF bytes go in, the real renderer
// draws its pages and realWinspool prints them over the in-memory Win32 fake,
// which keeps every page image it was handed.
#include "spooler/win/pdf_print.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>

#include "base/file.h"
#include "pdfrender/pdf_builder.h"
#include "pdfrender/renderer_test_peer.h"
#include "spooler/win/win_spooler.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/win32_api_fake.h"

namespace qb::spooler::win {
namespace {

using pdfrender::testing::MakePdf;
using pdfrender::testing::TestPage;
using testing::FakeBlit;
using testing::FakeJob;
using testing::FakePrinter;
using testing::FakeWinApi;

// ---- options, resolution, byte order -------------------------------------------

TEST(GdiJobOptionsTest, Copies) {
  // A count below 1 is raised to 1, and a count too large for an int becomes INT_MAX. The last
  // case shows that the value is clamped and not cut down: the low 32 bits of 1 << 40 are all
  // zero, so a plain narrowing would give 0 copies.
  struct Case {
    int64_t copies;
    int want;
  };
  for (Case c : std::vector<Case>{{0, 1}, {-3, 1}, {1, 1}, {5, 5}, {int64_t{1} << 40, INT_MAX}}) {
    SubmitRequest req;
    req.Copies = c.copies;
    EXPECT_EQ(gdiJobOptions(req).Copies, c.want) << c.copies;
  }
}

// Formatting the whole result checks every option at once, so a key that also changed another
// field would show up. Keys and the duplex names are case-sensitive, and a value of the wrong JSON
// type leaves its option unset. Color and Collate have three states: false is a choice of its own,
// while <nil> means the job didn't say.
TEST(GdiJobOptionsTest, EachKeyTakesOnlyItsOwnType) {
  struct Case {
    const char* options;  // JSON
    const char* want;     // formatGdiOptions of the result
  };
  // For dpi the number before the "x" counts, so "600x300" gives 600 and "x600" gives nothing.
  // Zero, negative, malformed and overflowing numbers end as DPI 0, the same as no dpi at all.
  // Options that are an array and not an object are read as if empty. A "copies" key has no
  // effect, since the count comes from the request's own field.
  const Case cases[] = {
      {R"({})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"dpi":"300x300"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:300}"},
      {R"({"dpi":"600"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:600}"},
      {R"({"dpi":"+203"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:203}"},
      {R"({"dpi":"x600"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"dpi":"0"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"dpi":"-300"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"dpi":"abc"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"dpi":"3 00"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"dpi":"99999999999999999999"})",
       "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"dpi":300})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"duplex":"long_edge"})",
       "{Copies:1 Duplex:long_edge Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"duplex":"Long_Edge"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"duplex":"none"})", "{Copies:1 Duplex:none Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"color":true})", "{Copies:1 Duplex: Color:true Collate:<nil> Paper: DPI:0}"},
      {R"({"color":false})", "{Copies:1 Duplex: Color:false Collate:<nil> Paper: DPI:0}"},
      {R"({"color":"true"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"collate":false})", "{Copies:1 Duplex: Color:<nil> Collate:false Paper: DPI:0}"},
      {R"({"collate":1})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"paper":"A4"})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper:A4 DPI:0}"},
      {R"({"paper":4})", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"Paper":"A4","DPI":"300","copies":7})",
       "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"(["dpi","300"])", "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}"},
      {R"({"duplex":"short_edge","color":true,"collate":true,"paper":"Letter","dpi":"600x300"})",
       "{Copies:1 Duplex:short_edge Color:true Collate:true Paper:Letter DPI:600}"},
  };
  // The parse is asserted first because the result is dereferenced right after it.
  for (const Case& c : cases) {
    SubmitRequest req;
    auto json = base::ParseJSON(c.options);
    ASSERT_TRUE(json.ok()) << c.options;
    req.Options = *json;
    EXPECT_EQ(formatGdiOptions(gdiJobOptions(req)), c.want) << c.options;
  }
  // A request with neither options nor a copy count gives options that count as empty, though the
  // formatted form above would show one copy.
  SubmitRequest none;
  EXPECT_TRUE(gdiJobOptions(none).empty());
}

// 72 is the lowest device resolution taken as it is: 71 becomes 203, just like 0 and -1. 600 is
// the highest, so 601 and 1200 both become 600.
TEST(PageRenderDPITest, LowReportsBecome203AndHighOnesAreCapped) {
  const std::pair<int, int> cases[] = {{-1, 203},  {0, 203},   {71, 203},  {72, 72},   {203, 203},
                                       {300, 300}, {600, 600}, {601, 600}, {1200, 600}};
  for (auto [device, want] : cases) EXPECT_EQ(pageRenderDPI(device), want) << device;
}

// Alpha is overwritten and not blended: {1, 2, 3, 4} becomes {3, 2, 1, 255}, and the fully
// transparent {0, 0, 0, 0} becomes opaque black. Transparent areas must therefore be laid on white
// before a page gets here.
TEST(ToGDIPageTest, SwapsRedAndBlueAndMakesEveryPixelOpaque) {
  // Two rows of two pixels, with 4 bytes of padding after each row: the page
  // rows come out packed.
  const uint8_t rows[2][12] = {
      {0, 0, 0, 0, 255, 255, 255, 255, 0xEE, 0xEE, 0xEE, 0xEE},
      {1, 2, 3, 4, 200, 100, 50, 255, 0xEE, 0xEE, 0xEE, 0xEE},
  };
  std::unique_ptr<uint8_t[]> pixels(new uint8_t[sizeof rows]);
  std::memcpy(pixels.get(), rows, sizeof rows);
  // The address is noted before the image takes over the buffer, so that the result can be
  // compared with it below.
  const uint8_t* buffer = pixels.get();
  gdiPage p = toGDIPage(pdfrender::RGBAImage(2, 2, 12, std::move(pixels)));
  EXPECT_EQ(p.Width, 2);
  EXPECT_EQ(p.Height, 2);
  // 2 x 2 pixels of 4 bytes. The input has 24 bytes, 8 of them padding, which must be gone from
  // the result. The size is asserted because the comparison below reads all 16 bytes.
  ASSERT_EQ(p.BGRA.size(), 16u);
  EXPECT_EQ(p.BGRA.data(), buffer) << "converted in the render buffer";
  const uint8_t want[16] = {0, 0, 0, 255, 255, 255, 255, 255, 3, 2, 1, 255, 50, 100, 200, 255};
  EXPECT_EQ(0, std::memcmp(p.BGRA.data(), want, 16));
}

// The print path draws pages straight into the device layout: the printer
// must get the very bytes toGDIPage makes of the print image, on pages with
// and without transparency, at widths that are not a multiple of anything.
TEST(DeviceImageTest, IsWhatToGDIPageMakesOfThePrintImage) {
  auto renderer = pdfrender::Renderer::New();
  ASSERT_TRUE(renderer.ok()) << renderer.error().Message();
  auto reference = base::ReadFile(std::string(QB_PDFRENDER_TESTDATA) + "/reference.pdf");
  ASSERT_TRUE(reference.ok());
  // The pages are a default one, one with an odd width and height, one with a Multiply blend and
  // one with a half-transparent fill. The last two need the renderer to mix colours, where two
  // separate drawing paths could most easily differ by a rounding step.
  std::string drawn = MakePdf({
      TestPage{},
      TestPage{.mediaBox = "0 0 101 37", .content = "0.2 0.4 0.6 rg 3 3 50 20 re f"},
      TestPage{.content = "1 0.8 0 rg 72 392 300 300 re f /M gs 0 0.5 1 rg 222 242 300 300 re f",
               .resources = "<< /ExtGState << /M << /BM /Multiply >> >> >>"},
      TestPage{.content = "/H gs 0.9 0.1 0.3 rg 10 10 400 400 re f",
               .resources = "<< /ExtGState << /H << /ca 0.5 >> >> >>"},
  });
  for (const std::string* pdf : {&*reference, &drawn}) {
    auto doc = (*renderer)->Open(*pdf);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    for (int i = 0; i < (*doc)->PageCount(); i++) {
      for (int dpi : {72, 150}) {
        auto print = (*doc)->RenderPageForPrint(i, dpi);
        ASSERT_TRUE(print.ok()) << print.error().Message();
        // The print image is moved from, because toGDIPage reuses its buffer; print must not be
        // read after this.
        gdiPage want = toGDIPage(std::move(print).value());
        auto device = (*doc)->RenderPageForDevice(i, dpi);
        ASSERT_TRUE(device.ok()) << device.error().Message();
        // Dimensions and size are asserted before the bytes, since memcmp reads want.BGRA.size()
        // bytes from both buffers.
        ASSERT_EQ(device->Width(), want.Width);
        ASSERT_EQ(device->Height(), want.Height);
        ASSERT_EQ(device->Size(), want.BGRA.size());
        EXPECT_EQ(0, std::memcmp(device->Pixels(), want.BGRA.data(), want.BGRA.size()))
            << "page " << i << " at " << dpi << " dpi";
      }
    }
  }
}

// ---- submitPDF over the fake spooler ---------------------------------------------

struct Pixel {
  // The fields stand in the printer's byte order, blue first, so opaque red is written Pixel{0, 0,
  // 255, 255} and opaque blue Pixel{255, 0, 0, 255}.
  uint8_t b, g, r, a;
  bool operator==(const Pixel&) const = default;
};

// Reads one pixel, with x and y counted from the upper left corner of the blit and not of the
// page; the two differ for any band after a page's first. There is no range check, so x must be
// below srcW and y below srcH.
Pixel at(const FakeBlit& b, int x, int y) {
  // The string has to stay in a variable of its own, as p points into it until the return.
  const std::string bgra = testing::BlitBGRA(b);
  // Rows are packed, so pixel (150, 80) of a 200 pixel wide image starts at byte (80 * 200 + 150)
  // * 4 = 64600.
  const char* p = bgra.data() + (static_cast<size_t>(y) * b.srcW + x) * 4;
  return Pixel{static_cast<uint8_t>(p[0]), static_cast<uint8_t>(p[1]), static_cast<uint8_t>(p[2]),
               static_cast<uint8_t>(p[3])};
}

// White with full alpha is four 0xff bytes, so one search for any other byte covers colour and
// alpha together. An image without bytes would pass too, which is why the caller checks the width
// and height as well.
bool allWhite(const FakeBlit& b) {
  return testing::BlitBGRA(b).find_first_not_of('\xff') == std::string::npos;
}

// Sets up one printer named "P" behind the spooler stack. Tests submit through spooler, then look
// at what arrived in api->Jobs() and at the lines in log. The fake keeps its jobs for the whole
// test, so a test that submits several times looks at the last job or compares counts.
class PdfPathTest : public ::testing::Test {
 protected:
  PdfPathTest() : api(std::make_shared<FakeWinApi>()), ctx(base::Context::Background()) {
    FakePrinter p;
    p.name = "P";
    // At 72 dpi one PDF point is one pixel, so the tests can use page coordinates as pixel
    // coordinates once y is flipped.
    p.dpi = 72;
    api->AddPrinter(p);
    api->SetKeepPixels(true);
    spooler = std::make_shared<WinSpooler>(std::make_shared<realWinspool>(api, log.Logger()),
                                           log.Logger());
  }

  // Each call writes a new file, job-1, job-2 and so on, so the payload of an earlier request
  // stays as it was.
  SubmitRequest job(const std::string& bytes, const std::string& title = "T") {
    std::string path = tmp.Join("job-" + std::to_string(++files));
    // WriteFile returns an error that is false when all went well. EXPECT is used here because
    // gtest's ASSERT macros can't be used in a function that returns a value.
    EXPECT_FALSE(base::WriteFile(path, bytes, 0600));
    SubmitRequest req;
    req.PrinterSystemName = "P";
    req.Title = title;
    req.Copies = 1;
    req.Format = "pdf";
    req.Path = path;
    return req;
  }

  // Members are destroyed in reverse order, so log, declared first, outlives the spooler and the
  // printing layer that were given its logger.
  testing::LogCapture log;
  std::shared_ptr<FakeWinApi> api;
  std::shared_ptr<WinSpooler> spooler;
  base::ContextPtr ctx;
  qb::testing::TempDir tmp;
  int files = 0;
};

// A default page has no content and measures 612 x 792 points, which the rectangle of kRed covers
// completely.
const TestPage kBlank{};
const TestPage kRed{.content = "1 0 0 rg 0 0 612 792 re f"};
// Blue in the upper left quarter of a 200 x 100 point page.
const TestPage kSmallBlue{.mediaBox = "0 0 200 100", .content = "0 0 1 rg 0 50 100 50 re f"};

TEST_F(PdfPathTest, PrintsEveryPageAtThePrinterResolutionInPrinterByteOrder) {
  std::string pdf = MakePdf({kBlank, kRed, kSmallBlue});
  auto h = spooler->Submit(ctx, job(pdf, ""));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_EQ(api->Jobs().size(), 1u);
  // Jobs are looked at through a copy, so j.blits stays the same whatever the fake does later.
  FakeJob j = api->Jobs()[0];
  EXPECT_EQ(*h, std::to_string(j.id) + ":P");
  EXPECT_TRUE(j.gdi);
  EXPECT_EQ(j.state, FakeJob::kEnded);
  // The job was submitted with an empty title, so the spooler shows the default one.
  EXPECT_EQ(j.title, "Quillbridge job");
  ASSERT_EQ(j.blits.size(), 3u);

  EXPECT_EQ(j.blits[0].srcW, 612);
  EXPECT_EQ(j.blits[0].srcH, 792);
  EXPECT_TRUE(allWhite(j.blits[0]));
  EXPECT_EQ(at(j.blits[1], 306, 396), (Pixel{0, 0, 255, 255}));
  EXPECT_EQ(j.blits[2].srcW, 200);
  EXPECT_EQ(j.blits[2].srcH, 100);
  // PDF counts y from the bottom and the image counts rows from the top. Row 10 of the 100 rows is
  // near y = 90, inside the blue rectangle from 50 to 100; row 80 is near y = 20, below it.
  EXPECT_EQ(at(j.blits[2], 10, 10), (Pixel{255, 0, 0, 255}));       // blue, upper left
  EXPECT_EQ(at(j.blits[2], 150, 80), (Pixel{255, 255, 255, 255}));  // white elsewhere
  EXPECT_TRUE(api->Counters().balanced());
  // A blank page goes as 1 bit a pixel; the colour pages as drawn. One
  // buffer serves every page: the next page is rendered inside the buffer of
  // the one drawn before it (a window of twice its rows, the band in the
  // middle).
  EXPECT_EQ(j.blits[0].header.biBitCount, 1);
  EXPECT_EQ(j.blits[1].header.biBitCount, 32);
  // These pointers serve only as addresses: the buffer has been drawn over or released by now, so
  // the pixels are read through BlitBGRA instead.
  const auto* second = static_cast<const uint8_t*>(j.blits[1].bits);
  const auto* third = static_cast<const uint8_t*>(j.blits[2].bits);
  // The red page takes 612 * 792 * 4 = 1938816 bytes, so the two starts must lie less than 3877632
  // bytes apart. The distance is taken in either direction, since the later page may start before
  // or after the earlier one.
  EXPECT_LT(third > second ? third - second : second - third, 2 * 612 * 4 * 792);

  const std::string id = std::to_string(j.id);
  // The entries end before the durations, which differ from run to run.
  const std::string want[] = {
      "msg=\"pdf path: initializing pdfium-wasm renderer\" printer=P",
      "msg=\"pdf path: renderer init done\" printer=P took=",
      "error=<nil>",
      "msg=\"pdf path: document opened\" printer=P pages=3 bytes=" + std::to_string(pdf.size()),
      "msg=\"pdf path: submitting via gdi\" printer=P options=\"{Copies:1 Duplex: Color:<nil> "
      "Collate:<nil> Paper: DPI:0}\"",
      "msg=\"pdf path: page rendered\" printer=P page=0 dpi=72 px=612x792 took=",
      "msg=\"pdf path: page rendered\" printer=P page=2 dpi=72 px=200x100 took=",
      "msg=\"pdf path: spooled\" printer=P spool_job_id=" + id,
  };
  // Exactly one match for each entry also shows that the renderer was started once and the
  // document opened once for all three pages.
  for (const std::string& w : want) EXPECT_EQ(log.Matching(w).size(), 1u) << w;
}

TEST_F(PdfPathTest, TransparentPagePrintsOnWhite) {
  TestPage page{.content = "1 0.8 0 rg 72 392 300 300 re f /M gs 0 0.5 1 rg 222 242 300 300 re f",
                .resources = "<< /ExtGState << /M << /BM /Multiply >> >> >>"};
  auto h = spooler->Submit(ctx, job(MakePdf({page})));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  FakeBlit b = api->Jobs()[0].blits.at(0);
  EXPECT_EQ(at(b, 5, 5), (Pixel{255, 255, 255, 255}));          // paper, not black
  // The point is at y = 650 on the page, so row 792 - 650 = 142 from the top. It lies in the
  // yellow square but outside the blue one, so no blending touches it: 0.8 of 255 is 204 for
  // green, and blue is 0.
  EXPECT_EQ(at(b, 100, 792 - 650), (Pixel{0, 204, 255, 255}));  // yellow
}

TEST_F(PdfPathTest, RenderResolutionFollowsThePrinter) {
  // A one-inch page is as many pixels wide as the render resolution.
  const std::string pdf = MakePdf({TestPage{.mediaBox = "0 0 72 72"}});
  const std::pair<int, int> cases[] = {{0, 203}, {71, 203}, {72, 72}, {300, 300}, {1200, 600}};
  for (auto [device, want] : cases) {
    // The same spooler is used throughout, so the resolution has to be read anew for each job and
    // not remembered from the first one.
    api->Printer("P").dpi = device;
    auto h = spooler->Submit(ctx, job(pdf));
    ASSERT_TRUE(h.ok()) << h.error().Message();
    FakeBlit b = api->Jobs().back().blits.at(0);
    EXPECT_EQ(b.srcW, want) << device;
    EXPECT_EQ(b.srcH, want) << device;
    const std::string px = std::to_string(want);
    // The space after the size closes the number, so that 72x72 could not match the start of a
    // longer one such as 72x720.
    EXPECT_NE(log.Matching("msg=\"pdf path: page rendered\"")
                  .back()
                  .find("page=0 dpi=" + px + " px=" + px + "x" + px + " "),
              std::string::npos)
        << device;
  }
}

TEST_F(PdfPathTest, OptionsReachTheDeviceMode) {
  SubmitRequest req = job(MakePdf({kBlank}));
  req.Copies = 3;
  // dpi and collate are left out, so the log line below must show DPI:0 and Collate:<nil>, next to
  // the request's three copies.
  req.Options = *base::ParseJSON(R"({"duplex":"long_edge","color":false})");
  auto h = spooler->Submit(ctx, req);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_TRUE(api->Jobs()[0].devmode.has_value());
  EXPECT_EQ(log.Matching("options=\"{Copies:3 Duplex:long_edge Color:false Collate:<nil> Paper: "
                         "DPI:0}\"")
                .size(),
            2u);  // the PDF path's line and SubmitGDI's
}

TEST_F(PdfPathTest, BadDocumentsFailAndALaterJobStillPrints) {
  std::string good = MakePdf({kBlank, kRed});
  std::string encrypted;
  {
    auto e = base::ReadFile(std::string(QB_PDFRENDER_TESTDATA) + "/encrypted.pdf");
    ASSERT_TRUE(e.ok()) << e.error().Message();
    encrypted = *e;
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // the error's text, or its beginning when it ends in "*"
  };
  // These documents are refused at opening or, with no pages, just after it, in both cases before
  // a print job is started.
  const Case cases[] = {
      {"empty", "", "open pdf: file not in PDF format or corrupted"},
      {"not a pdf", "hello, printer", "open pdf: file not in PDF format or corrupted"},
      {"no pages", MakePdf({}), "pdf has no pages"},
      {"encrypted", encrypted, "open pdf: password required or incorrect password"},
      {"header only", "%PDF-1.7\n", "open pdf: file not in PDF format or corrupted"},
  };
  for (const Case& c : cases) {
    auto h = spooler->Submit(ctx, job(c.bytes));
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().Message(), c.want) << c.name;
  }
  // Nothing reached the spooler, and every document was closed.
  EXPECT_TRUE(api->Jobs().empty());

  // A truncated file either fails cleanly, leaving nothing in the spooler, or
  // prints as one whole job the pages PDFium can repair. Twenty bytes hold no
  // page at all.
  for (size_t cut : {good.size() / 2, good.size() - 40, size_t{20}}) {
    // Names the cut in any failure message from this round of the loop.
    SCOPED_TRACE(cut);
    // Jobs of earlier rounds stay in the fake, so only the growth of the list tells whether this
    // document reached the spooler.
    const size_t jobsBefore = api->Jobs().size();
    auto h = spooler->Submit(ctx, job(good.substr(0, cut)));
    if (cut == 20) {
      EXPECT_FALSE(h.ok());
    }
    if (h.ok()) {
      ASSERT_EQ(api->Jobs().size(), jobsBefore + 1);
      EXPECT_GE(api->Jobs().back().blits.size(), 1u);
      EXPECT_LE(api->Jobs().back().blits.size(), 2u);
    } else {
      // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
      // reason after it open.
      EXPECT_EQ(h.error().Message().rfind("open pdf: ", 0), 0u) << h.error().Message();
      EXPECT_EQ(api->Jobs().size(), jobsBefore);
    }
  }
  EXPECT_TRUE(api->Counters().balanced());

  // The request is complete except that its file doesn't exist, so the failure comes from reading
  // the payload, before PDFium sees anything.
  SubmitRequest missing = job(good);
  missing.Path = tmp.Join("no-such-file");
  auto h = spooler->Submit(ctx, missing);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message().rfind("read job payload: ", 0), 0u) << h.error().Message();

  const size_t before = api->Jobs().size();
  h = spooler->Submit(ctx, job(good));
  ASSERT_TRUE(h.ok()) << h.error().Message();
  ASSERT_EQ(api->Jobs().size(), before + 1);
  EXPECT_EQ(api->Jobs().back().blits.size(), 2u);
  EXPECT_TRUE(api->Counters().balanced());
  // One renderer start served every job above, so a document that fails to open doesn't make the
  // next job start a new renderer.
  EXPECT_EQ(log.Matching("pdf path: initializing").size(), 1u);
}

// Cancelling a job while its first page is drawn stops it there: the second
// page is never rendered and the spooler erases the document.
TEST_F(PdfPathTest, ACancelAfterTheFirstPageAbortsBeforeTheSecond) {
  auto cancellable = base::Context::WithCancel(ctx);
  // The hook runs inside Submit, as a page ends, so the cancel falls between the first page and
  // the second.
  api->SetOnPageEnded([&](int ended) {
    if (ended == 1) cancellable->Cancel();
  });
  auto h = spooler->Submit(cancellable, job(MakePdf({kRed, kBlank, kRed})));
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().Is(base::ErrCanceled)) << h.error().Message();
  ASSERT_EQ(api->Jobs().size(), 1u);
  EXPECT_EQ(api->Jobs()[0].state, FakeJob::kAborted);
  EXPECT_EQ(api->Jobs()[0].blits.size(), 1u);
  // One blit alone would not prove that the second page was left undrawn; the single log line
  // shows that it wasn't rendered either.
  EXPECT_EQ(log.Matching("msg=\"pdf path: page rendered\"").size(), 1u);
  EXPECT_TRUE(api->Counters().balanced());
}

TEST_F(PdfPathTest, APageThatCannotBeRenderedAbortsTheDocument) {
  api->Printer("P").dpi = 600;
  api->SetKeepPixels(false);
  // 200,000 inches square: over the renderer's pixel limit even at 1 dpi (a
  // page of 200 inches is drawn coarser instead, and prints).
  TestPage huge{.mediaBox = "0 0 14400000 14400000"};
  auto h = spooler->Submit(ctx, job(MakePdf({TestPage{.mediaBox = "0 0 72 72"}, huge})));
  ASSERT_FALSE(h.ok());
  // Pages count from zero, so page 1 is the second. Its side is 14400000 / 72 = 200000 inches,
  // which at 600 dpi makes 120000000 pixels.
  EXPECT_EQ(h.error().Message(),
            "render page 1: render page 1 at 600 dpi: page of 14400000 x 14400000 points is "
            "120000000 x 120000000 pixels at 600 dpi, more than the 168457590 a page may have");
  // The first page had already been printed when the second failed, so there is a job, and it must
  // be aborted and not ended with a page short.
  ASSERT_EQ(api->Jobs().size(), 1u);
  EXPECT_EQ(api->Jobs()[0].state, FakeJob::kAborted);
  EXPECT_EQ(api->Jobs()[0].blits.size(), 1u);
  EXPECT_TRUE(api->Counters().balanced());

  // The renderer is fine afterwards.
  h = spooler->Submit(ctx, job(MakePdf({kBlank})));
  EXPECT_TRUE(h.ok()) << h.error().Message();
}

// A fault in another job's document restarts PDFium under this job, which
// opens its document again and prints every page.
TEST(PdfPathFaultTest, AJobLosingItsDocumentToAnotherJobsFaultStillPrints) {
  for (int faults : {1, 2}) {  // after the first page; after the first two
    SCOPED_TRACE(faults);
    testing::LogCapture log;
    auto api = std::make_shared<FakeWinApi>();
    FakePrinter p;
    p.name = "P";
    p.dpi = 72;
    api->AddPrinter(p);
    api->SetKeepPixels(true);
    // Borrowed from the spooler, which owns the renderer. It is null until the factory below runs,
    // and the hook uses it only once a page has been printed, when the renderer must exist.
    pdfrender::Renderer* renderer = nullptr;
    WinSpooler spooler(std::make_shared<realWinspool>(api, log.Logger()), log.Logger(),
                       [&]() -> base::Result<std::unique_ptr<pdfrender::Renderer>> {
                         auto r = pdfrender::Renderer::New();
                         if (r.ok()) renderer = r->get();
                         return r;
                       });
    api->SetOnPageEnded([&](int pagesEnded) {
      // With faults at 2, PDFium is restarted after page one and again after page two. The third
      // page ends without a fault, so each restart is followed by a page that needs the document
      // again.
      if (pagesEnded <= faults) {
        // Inside a lambda a failed ASSERT leaves only the lambda; the test goes on and is still
        // marked as failed.
        ASSERT_TRUE(pdfrender::RendererTestPeer::Fault(*renderer));
      }
    });
    qb::testing::TempDir tmp;
    std::string path = tmp.Join("job.pdf");
    ASSERT_FALSE(base::WriteFile(path, MakePdf({kBlank, kRed, kSmallBlue}), 0600));
    SubmitRequest req;
    req.PrinterSystemName = "P";
    req.Copies = 1;
    req.Format = "pdf";
    req.Path = path;

    auto h = spooler.Submit(base::Context::Background(), req);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    ASSERT_EQ(api->Jobs().size(), 1u);
    const FakeJob job = api->Jobs()[0];
    // Three and not more: after opening the document again the job goes on with the next page and
    // repeats none.
    EXPECT_EQ(job.pagesEnded, 3);
    ASSERT_EQ(job.blits.size(), 3u);
    EXPECT_EQ(at(job.blits[1], 10, 10), (Pixel{0, 0, 255, 255}));  // red
    EXPECT_EQ(log.Matching("pdf path: document opened again after a pdfium fault").size(),
              static_cast<size_t>(faults));
    EXPECT_TRUE(api->Counters().balanced());
  }
}

// A page of more than one band reaches the device band by band, and the
// bands make up the very page the renderer draws whole, also when a fault in
// another job restarts PDFium between two of them.
TEST(PdfPathBandsTest, BandsMakeUpTheWholePage) {
  // 5000 x 1000 pixels at 72 dpi: bands of 419 rows, 2.4 of them.
  const std::string pdf = MakePdf({TestPage{
      .mediaBox = "0 0 5000 1000",
      .content = "0.2 0.6 0.9 rg 100 100 m 4000 1200 300 -200 4900 700 c f "
                 "0 0 0 RG 7 w 1 J 30 20 m 4980 970 l S 1 0 0 RG 0.3 w 2500 500 300 0 360 re S"}});
  // Both rounds must give the same bytes, so the run without a fault shows whether a difference
  // comes from the banding or from the restart.
  for (bool fault : {false, true}) {
    SCOPED_TRACE(fault ? "fault after the first band" : "no fault");
    testing::LogCapture log;
    auto api = std::make_shared<FakeWinApi>();
    FakePrinter p;
    p.name = "P";
    p.dpi = 72;
    api->AddPrinter(p);
    api->SetKeepPixels(true);
    pdfrender::Renderer* renderer = nullptr;
    WinSpooler spooler(std::make_shared<realWinspool>(api, log.Logger()), log.Logger(),
                       [&]() -> base::Result<std::unique_ptr<pdfrender::Renderer>> {
                         auto r = pdfrender::Renderer::New();
                         if (r.ok()) renderer = r->get();
                         return r;
                       });
    api->SetOnBlit([&](int blits) {
      // The first band is already on the device here, so after the restart the job has to go on at
      // the second band.
      if (fault && blits == 1) {
        ASSERT_TRUE(pdfrender::RendererTestPeer::Fault(*renderer));
      }
    });
    qb::testing::TempDir tmp;
    const std::string path = tmp.Join("job.pdf");
    ASSERT_FALSE(base::WriteFile(path, pdf, 0600));
    SubmitRequest req{"P", "T", 1, "pdf", std::nullopt, path};
    auto h = spooler.Submit(base::Context::Background(), req);
    ASSERT_TRUE(h.ok()) << h.error().Message();
    const FakeJob job = api->Jobs().at(0);
    // 1000 rows in bands of 419 make 419 + 419 + 162.
    ASSERT_EQ(job.blits.size(), 3u);
    std::string composed;
    // Each band is as wide as the page and its rows are packed, so joining the bands in printing
    // order gives the page's bytes, 5000 * 1000 * 4 = 20000000 in all.
    for (const FakeBlit& b : job.blits) {
      EXPECT_EQ(b.srcW, 5000);
      composed += testing::BlitBGRA(b);
    }
    // Together with the byte comparison below, this rules out rows that are missing or drawn
    // twice.
    EXPECT_EQ(job.blits[0].srcH + job.blits[1].srcH + job.blits[2].srcH, 1000);
    EXPECT_EQ(log.Matching("pdf path: document opened again after a pdfium fault").size(),
              fault ? 1u : 0u);
    // The line is logged once for the page with its full size, not once for each band.
    EXPECT_EQ(
        log.Matching("msg=\"pdf path: page rendered\" printer=P page=0 dpi=72 px=5000x1000").size(),
        1u);

    // The reference comes from the spooler's own renderer, which in the second round has been
    // through the fault, so this also shows that it can still open and draw a document.
    auto doc = renderer->Open(pdf);
    ASSERT_TRUE(doc.ok()) << doc.error().Message();
    auto whole = (*doc)->RenderPageForDevice(0, 72);
    ASSERT_TRUE(whole.ok()) << whole.error().Message();
    ASSERT_EQ(composed.size(), whole->Size());
    EXPECT_EQ(0, std::memcmp(composed.data(), whole->Pixels(), whole->Size()));
  }
}

// A cancel while a page is drawn takes effect before its next band: the rest
// of the page is never rendered.
TEST_F(PdfPathTest, ACancelInsideAPageStopsBeforeItsNextBand) {
  auto cancellable = base::Context::WithCancel(ctx);
  // The first of the page's three bands triggers the cancel, so two bands of this page and the
  // whole second page are still to come.
  api->SetOnBlit([&](int blits) {
    if (blits == 1) cancellable->Cancel();
  });
  TestPage wide{.mediaBox = "0 0 5000 1000", .content = "0 0 1 rg 0 0 5000 1000 re f"};
  auto h = spooler->Submit(cancellable, job(MakePdf({wide, wide})));
  ASSERT_FALSE(h.ok());
  EXPECT_TRUE(h.error().Is(base::ErrCanceled)) << h.error().Message();
  EXPECT_EQ(api->Jobs().at(0).state, FakeJob::kAborted);
  EXPECT_EQ(api->Jobs()[0].blits.size(), 1u);
  // A page is logged as rendered after its last band, so a page stopped after its first band
  // leaves no such line.
  EXPECT_TRUE(log.Matching("msg=\"pdf path: page rendered\"").empty());
  EXPECT_TRUE(api->Counters().balanced());
}

// The outcome of the first start is kept, whether good or bad. Later PDF jobs get the same error
// at once, and the factory isn't called again.
TEST(PdfRendererStartTest, AFailedStartIsKeptAndNotRetried) {
  auto api = std::make_shared<FakeWinApi>();
  FakePrinter p;
  p.name = "P";
  api->AddPrinter(p);
  testing::LogCapture log;
  std::atomic<int> starts{0};
  // The factory runs on the first PDF job and not when the spooler is built. Its error reads "init
  // pdfium wasm: no memory", and Submit puts "pdf renderer: " before it.
  WinSpooler spooler(std::make_shared<realWinspool>(api, log.Logger()), log.Logger(), [&] {
    ++starts;
    return base::Result<std::unique_ptr<pdfrender::Renderer>>(
        base::Error::Wrap("init pdfium wasm", base::Error::New("no memory")));
  });
  qb::testing::TempDir tmp;
  std::string path = tmp.Join("job.pdf");
  ASSERT_FALSE(base::WriteFile(path, MakePdf({kBlank}), 0600));
  SubmitRequest req{"P", "T", 1, "pdf", std::nullopt, path};

  for (int i = 0; i < 2; i++) {
    auto h = spooler.Submit(base::Context::Background(), req);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().Message(), "pdf renderer: init pdfium wasm: no memory");
  }
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(log.Matching("msg=\"pdf path: renderer init done\" printer=P took=").size(), 1u);
  EXPECT_EQ(log.Matching("error=\"init pdfium wasm: no memory\"").size(), 1u);
  // The two lines are the start of the initialization and its end with the error, both from the
  // first job.
  EXPECT_EQ(log.Lines().size(), 2u) << "the second job logs nothing";
  EXPECT_TRUE(api->Jobs().empty());
}

}  // namespace
}  // namespace qb::spooler::win
