// GDI page printing over the in-memory Win32 fake: the device-mode
// table, the page loop with its callback, AbortDoc on page failures, the
// output-file refusal, the log lines and the release of every handle.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "base/context.h"
#include "spooler/win/win32_api.h"
#include "spooler/win/winspool.h"
#include "support/win32_api_fake.h"

namespace qb::spooler::win {
namespace {

using testing::DevmodeFields;
using testing::DevmodeShort;
using testing::FakeBlit;
using testing::FakeJob;
using testing::FakePrinter;
using testing::FakeWinApi;

// Builds a page whose bytes are all 0x7f except the first, which is `first`, so one byte tells
// pages apart. Mid-grey is neither black nor white, so a colour job keeps these pages at 32 bits a
// pixel. The cast comes first so the whole product is computed in size_t. A zero width or height
// leaves the buffer empty, hence the guard before the write to index 0.
gdiPage solidPage(int w, int h, char first = 'B') {
  gdiPage p;
  p.Width = w;
  p.Height = h;
  p.BGRA.assign(static_cast<size_t>(w) * h * 4, '\x7f');
  if (!p.BGRA.empty()) p.BGRA[0] = first;
  return p;
}

// A realWinspool over a fake with one printer "P", recording its log lines and
// the pages it asks for.
class GdiHarness {
 public:
  GdiHarness() : api(std::make_shared<FakeWinApi>()), ctx(base::Context::Background()) {
    // The sink captures `this` and appends under `mu`, so readers of `lines` take the same lock.
    // std::mutex is not recursive: code that holds it must not do anything that logs on the same
    // thread.
    auto logger = base::Logger::New([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
    ws = std::make_unique<realWinspool>(api, logger);
    FakePrinter p;
    p.name = "P";
    p.paperNames = {"Letter", "A4", "A5"};
    p.paperIDs = {1, 9, 11};
    api->AddPrinter(p);
  }

  // Prints `pages` pages of 1000 x 2000 pixels.
  base::Result<uint32_t> print(const gdiOptions& opts, int pages = 2) {
    // The callback records the page number and the resolution it was given before it builds the
    // page. The page's first byte is its number as a digit, page 1 giving '1', so a test can check
    // which page each blit came from. That holds for up to ten pages.
    return ws->SubmitGDI(ctx, "P", "Doc", opts, pages, [&](int i, int dpi) {
      calls.emplace_back(i, dpi);
      return base::Result<gdiPage>(solidPage(1000, 2000, static_cast<char>('0' + i)));
    });
  }
  std::vector<uint8_t> devmodeOf(uint32_t job) {
    auto j = api->Job(job);
    // EXPECT rather than ASSERT, because ASSERT macros can only be used in functions returning
    // void. After a failure the zero-filled buffer gives the caller's member reads something to
    // work on, so the test reports a mismatch instead of dereferencing an empty value.
    EXPECT_TRUE(j && j->devmode);
    return j && j->devmode ? *j->devmode : std::vector<uint8_t>(devmode::kPublicSize, 0);
  }
  void ExpectBalanced() {
    // The message sets each kind of open against its close. Ended and aborted documents are
    // printed as a sum because a started document finishes in one of the two ways.
    testing::FakeCounters c = api->Counters();
    EXPECT_TRUE(c.balanced()) << "printers " << c.printerOpens << "/" << c.printerCloses << " dcs "
                              << c.dcCreates << "/" << c.dcDeletes << " docs " << c.gdiDocStarts
                              << "/" << c.gdiDocEnds << "+" << c.gdiDocAborts << " pages "
                              << c.gdiPageStarts << "/" << c.gdiPageEnds << " bad " << c.badHandles
                              << " order " << c.outOfOrder << " thread " << c.wrongThread;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const std::string& l : lines) {
      // Cuts out the text between "msg=" (four characters) and " printer=", keeping the logger's
      // quotes: a line with msg="gdi: CreateDC" printer=P yields "gdi: CreateDC" with its quotes
      // still on. Expected lists therefore contain escaped quotes.
      size_t m = l.find("msg=");
      size_t end = l.find(" printer=", m);
      out.push_back(l.substr(m + 4, end - m - 4));
    }
    return out;
  }
  std::string line(const std::string& msg) {
    std::lock_guard lock(mu);
    for (const std::string& l : lines) {
      // The closing quote is part of the search, so asking for "gdi: StartDoc" does not find "gdi:
      // StartDoc ok". The first matching line wins. With no match the result is empty, and a later
      // find() on it fails the check.
      if (l.find("msg=\"" + msg + "\"") != std::string::npos) return l;
    }
    return "";
  }

  std::shared_ptr<FakeWinApi> api;
  std::unique_ptr<realWinspool> ws;
  base::ContextPtr ctx;
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::pair<int, int>> calls;
};

// googletest builds a new fixture for each TEST_F, so each test begins with its own fake, log and
// call record. Table tests that need a fresh start for each row create a GdiHarness inside their
// loop instead.
class GdiPrintTest : public ::testing::Test, public GdiHarness {};

// ---- fitRect ---------------------------------------------------------------

TEST(FitRectTest, KeepsProportionsAndCentres) {
  // A 1000 x 2000 page is limited by the height: 1000 * 6400 / 2000 gives a width of 3200, and
  // (4800 - 3200) / 2 puts it at x = 800. The next row is the same sum limited by the width:
  // height 2400, y = 2000.
  EXPECT_EQ(fitRect(1000, 2000, 4800, 6400), (GdiRect{800, 0, 3200, 6400}));
  EXPECT_EQ(fitRect(2000, 1000, 4800, 6400), (GdiRect{0, 2000, 4800, 2400}));
  EXPECT_EQ(fitRect(3000, 4000, 4800, 6400), (GdiRect{0, 0, 4800, 6400}));
  // A ratio that does not divide evenly: 1000 * 6400 / 3000 is 2133.33, kept as 2133, and the
  // remaining 4801 - 2133 = 2668 is split into 1334 on each side.
  EXPECT_EQ(fitRect(1000, 3000, 4801, 6400), (GdiRect{1334, 0, 2133, 6400}));
}

TEST(FitRectTest, DegenerateSizesFillTheArea) {
  // With a zero or negative size on either side there is no ratio to keep, so the area comes back
  // unchanged at the origin. Even a negative height passes through as it is; the function does not
  // clamp it.
  EXPECT_EQ(fitRect(1000, 2000, 0, 6400), (GdiRect{0, 0, 0, 6400}));
  EXPECT_EQ(fitRect(0, 2000, 4800, 6400), (GdiRect{0, 0, 4800, 6400}));
  EXPECT_EQ(fitRect(1000, -1, 4800, 6400), (GdiRect{0, 0, 4800, 6400}));
  EXPECT_EQ(fitRect(1000, 2000, 4800, -3), (GdiRect{0, 0, 4800, -3}));
}

TEST(FitRectTest, LargeSizesDoNotOverflow) {
  // The products here reach 2e9 * 2e9 = 4e18, far beyond 32 bits but within a signed 64-bit
  // integer. The one-row page keeps its height of 1 and is centred at (2000000000 - 1) / 2 =
  // 999999999.
  EXPECT_EQ(fitRect(2000000000, 1, 2000000000, 2000000000), (GdiRect{0, 999999999, 2000000000, 1}));
}

// ---- bands -------------------------------------------------------------------

TEST(BandRectTest, BandsMeetExactlyAndCoverThePage) {
  struct Case {
    GdiRect page;
    int64_t height, rows;
  } cases[] = {
      {{0, 0, 4800, 6400}, 6600, 411},   // letter at 600 dpi on a 600 dpi device
      {{10, 7, 4800, 3333}, 6600, 411},  // shrunk, not a whole number of rows a band
      {{0, 1200, 4800, 4000}, 997, 1},   // enlarged, one row a band
      {{0, 0, 300, 100}, 6600, 7},       // shrunk so far that some bands take no row
  };
  for (const Case& c : cases) {
    int64_t next = c.page.y;
    // Walks the page as a printing loop would, with a shorter last band: 6600 rows in bands of 411
    // make 16 full bands and one of 24.
    for (int64_t top = 0; top < c.height; top += c.rows) {
      GdiBand b = bandRect(c.page, c.height, top, std::min(c.rows, c.height - top));
      ASSERT_EQ(b.top, next) << "band at row " << top << " leaves a gap or overlaps";
      // Equality is allowed because a strongly shrunk band can cover no device row. In the last
      // case 7 of 6600 rows map onto 7 * 100 / 6600, about 0.1 of a row, so many bands are empty
      // and the next one starts at the same place.
      ASSERT_LE(b.top, b.bottom);
      next = b.bottom;
    }
    EXPECT_EQ(next, c.page.y + c.page.h);
  }
  // 8388608 bytes / (5100 * 4) is 411.2, rounded down to 411. In the next line a single row takes
  // 12,000,000 bytes, more than the whole budget, and the result is held at 1 because a band of no
  // rows would never advance through the page.
  EXPECT_EQ(gdiBandRows(5100), 411);  // 8 MiB of 5100-pixel rows: a letter page is 17 bands
  EXPECT_EQ(gdiBandRows(3'000'000), 1);
}

// A page drawn a band at a time: each band is its own StretchDIBits of the
// page's full width, placed where its rows fall in the page's fitted
// rectangle, and the bands tile that rectangle.
TEST_F(GdiPrintTest, PagesAreDrawnInBandsThatTileTheFittedPage) {
  // A row is 1024 * 4 = 4096 bytes, so 8 MiB holds exactly 2048 rows, and 5000 - 2 * 2048 leaves
  // 904 for the last band.
  constexpr int kW = 1024, kH = 5000;  // 2048 rows a band: 2048, 2048, 904
  std::vector<std::pair<int, int>> asked;
  auto job = ws->SubmitGDI(ctx, "P", "Doc", gdiOptions{}, 1, [&](int, int) {
    gdiPage p;
    p.Width = kW;
    p.Height = kH;
    p.Bands = [&](int top, int rows) -> base::Result<PageBytes> {
      asked.emplace_back(top, rows);
      PageBytes b;
      // Fills the three bands with bytes 1, 2 and 3, worked out from the row the band starts at.
      // The check of firstPixel against i + 1 then shows that each blit carries its own band and
      // that they are sent in order.
      b.assign(static_cast<size_t>(kW) * rows * 4, static_cast<uint8_t>(top / 2048 + 1));
      return b;
    };
    return base::Result<gdiPage>(std::move(p));
  });
  ASSERT_TRUE(job.ok()) << job.error().Message();
  EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{0, 2048}, {2048, 2048}, {4096, 904}}));
  FakeJob j = *api->Job(*job);
  ASSERT_EQ(j.blits.size(), 3u);
  const GdiRect whole = fitRect(kW, kH, 4800, 6400);
  int64_t next = whole.y;
  for (size_t i = 0; i < j.blits.size(); ++i) {
    const FakeBlit& b = j.blits[i];
    EXPECT_EQ(b.x, whole.x);
    EXPECT_EQ(b.w, whole.w);
    // Each blit must begin where the previous one ended. Together with the check after the loop
    // that the last one ends at the bottom of the fitted page, this rules out gaps, overlaps and a
    // short finish.
    EXPECT_EQ(b.y, next);
    next = b.y + b.h;
    EXPECT_EQ(b.srcW, kW);
    EXPECT_EQ(b.srcH, asked[i].second);
    // In a DIB header a negative height means the rows run from the top down. With a positive one
    // each band would be drawn upside down within its own strip.
    EXPECT_EQ(b.header.biHeight, -asked[i].second);
    EXPECT_EQ(b.firstPixel, std::string(4, static_cast<char>(i + 1)));
  }
  EXPECT_EQ(next, whole.y + whole.h);
  // Three blits but a single ended page: the bands share one StartPage and EndPage pair, so the
  // printer does not eject a sheet for each band.
  EXPECT_EQ(j.pagesEnded, 1);
  ExpectBalanced();
}

// What a band travels as: 1 bit a pixel when it is only black and white
// (whatever the job), 8-bit grey with a grey colour table for a monochrome
// job, else its 32-bit pixels. Rows are padded to 32 bits, so odd widths
// show a row that runs into the next.
TEST(GdiBandFormatTest, EachBandTravelsInTheSmallestFormThatKeepsItsPrint) {
  // Three pixels a row, two rows: blue, green, red over black, white, black.
  const std::string colour = std::string("\xff\x00\x00\xff\x00\xff\x00\xff\x00\x00\xff\xff", 12) +
                             std::string("\0\0\0\xff\xff\xff\xff\xff\0\0\0\xff", 12);
  // The second row is the inverse of the first, so swapped or run-together rows show up. The
  // explicit lengths are needed because the literals contain zero bytes, where building a string
  // from a plain pointer would stop.
  const std::string blackAndWhite = std::string("\0\0\0\xff\xff\xff\xff\xff\0\0\0\xff", 12) +
                                    std::string("\xff\xff\xff\xff\0\0\0\xff\xff\xff\xff\xff", 12);
  // Rec. 601 grey of blue, green and red.
  const std::string greyOfColour =
      std::string("\x1d\x1d\x1d\xff\x96\x96\x96\xff\x4c\x4c\x4c\xff", 12) +
      std::string("\0\0\0\xff\xff\xff\xff\xff\0\0\0\xff", 12);
  // `printed` is what should be left after the conversion, back in BGRA. For the monochrome job,
  // pure blue, green and red become 0x1d, 0x96 and 0x4c: 0.114, 0.587 and 0.299 of 255. An unset
  // colour option is treated like a colour job.
  struct Case {
    const char* name;
    std::optional<bool> color;
    const std::string& pixels;
    int depth;
    size_t paletteSize;
    const std::string& printed;
  } cases[] = {
      {"colour job", std::nullopt, colour, 32, 0, colour},
      {"colour job, black and white", true, blackAndWhite, 1, 2, blackAndWhite},
      {"monochrome job", false, colour, 8, 256, greyOfColour},
      {"monochrome job, black and white", false, blackAndWhite, 1, 2, blackAndWhite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GdiHarness h;
    h.api->SetKeepPixels(true);
    gdiOptions opts;
    opts.Color = c.color;
    auto job = h.ws->SubmitGDI(h.ctx, "P", "Doc", opts, 1, [&](int, int) {
      gdiPage p;
      p.Width = 3;
      p.Height = 2;
      p.BGRA.assign(c.pixels.size(), 0);
      std::memcpy(p.BGRA.data(), c.pixels.data(), c.pixels.size());
      return base::Result<gdiPage>(std::move(p));
    });
    ASSERT_TRUE(job.ok()) << job.error().Message();
    FakeBlit b = h.api->Job(*job)->blits.at(0);
    EXPECT_EQ(b.header.biBitCount, c.depth);
    EXPECT_EQ(b.header.biCompression, kBiRGB);
    EXPECT_EQ(b.palette.size(), c.paletteSize);
    if (c.depth == 8) {
      // Entry i must be the grey with i in all three channels, 0x96 giving 0x969696, so that a
      // pixel's byte value is itself the grey level.
      for (size_t i = 0; i < 256; ++i) ASSERT_EQ(b.palette[i], i * 0x010101u) << i;
    }
    if (c.depth == 1) {
      // Index 0 is black and index 1 is white. If the two entries were swapped, the same bits
      // would print as a negative.
      EXPECT_EQ(b.palette, (std::vector<uint32_t>{0, 0xFFFFFF}));
    }
    // Three pixels take 12 bytes at 32 bits. At 8 bits they take 3 bytes and at 1 bit only 3 bits,
    // and both are padded to 4. Two rows make 24 or 8 bytes.
    EXPECT_EQ(b.pixels.size(), c.depth == 32 ? 24u : 8u);  // two rows of 12 or 4 bytes
    // Expanding the blit back to BGRA lets all three depths be compared in one way, padding and
    // colour table included.
    EXPECT_EQ(testing::BlitBGRA(b), c.printed);
    h.ExpectBalanced();
  }
}

// A driver that declares PNG images gets every band as a PNG it accepted,
// decoding to the pixels the band would otherwise travel as; a band it
// refuses (CHECKPNGFORMAT) travels uncompressed, and a driver that declares
// nothing is never offered one.
TEST(GdiBandFormatTest, PngGoesOnlyWhereTheDriverTakesIt) {
  // Three pixels a row, two rows; the second row black, white, black.
  const std::string colour = std::string("\xff\x00\x00\xff\x00\xff\x00\xff\x00\x00\xff\xff", 12) +
                             std::string("\0\0\0\xff\xff\xff\xff\xff\0\0\0\xff", 12);
  // `decoded` is in the channel order of a PNG, so the blue pixel stored as ff 00 00 in BGRA is
  // expected as 00 00 ff. The monochrome row has one grey byte for each pixel, and there is no
  // alpha in either.
  struct Case {
    const char* name;
    bool declares;
    bool refuses;  // CHECKPNGFORMAT says no
    std::optional<bool> color;
    int channels;  // of the PNG; 0: no PNG
    std::string decoded;
  } cases[] = {
      {"colour", true, false, std::nullopt, 3,
       std::string("\x00\x00\xff\x00\xff\x00\xff\x00\x00\0\0\0\xff\xff\xff\0\0\0", 18)},
      {"monochrome", true, false, false, 1, std::string("\x1d\x96\x4c\0\xff\0", 6)},
      {"refused", true, true, std::nullopt, 0, ""},
      {"not declared", false, false, std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GdiHarness h;
    h.api->SetKeepPixels(true);
    h.api->Printer("P").acceptsPng = c.declares;
    // The second ExtEscape call is the one that offers the band's PNG; the first asks whether the
    // driver takes PNG at all. Failing the first instead would turn this row into the "not
    // declared" case.
    if (c.refuses) h.api->Fail("ExtEscape", 87, 2);
    gdiOptions opts;
    opts.Color = c.color;
    auto job = h.ws->SubmitGDI(h.ctx, "P", "Doc", opts, 1, [&](int, int) {
      gdiPage p;
      p.Width = 3;
      p.Height = 2;
      p.BGRA.assign(colour.size(), 0);
      std::memcpy(p.BGRA.data(), colour.data(), colour.size());
      return base::Result<gdiPage>(std::move(p));
    });
    ASSERT_TRUE(job.ok()) << job.error().Message();
    FakeBlit b = h.api->Job(*job)->blits.at(0);
    // The page is one band, so a driver that declares PNG sees one question and one check, while
    // any other driver sees the question alone. More bands would mean more checks.
    EXPECT_EQ(h.api->CallCount("ExtEscape"), c.declares ? 2 : 1);
    if (c.channels == 0) {
      EXPECT_EQ(b.header.biCompression, kBiRGB);
      EXPECT_EQ(b.header.biBitCount, 32);
      EXPECT_EQ(testing::BlitBGRA(b), colour);
      continue;
    }
    EXPECT_EQ(b.header.biCompression, kBiPNG);
    EXPECT_EQ(b.header.biBitCount, 0);
    // Unlike the raw bands, the PNG header has a positive height and a bit count of 0, because the
    // PNG describes its own pixels. The byte length must be stated in biSizeImage, as it cannot be
    // worked out from the dimensions of compressed data.
    EXPECT_EQ(b.header.biHeight, 2);
    EXPECT_EQ(b.header.biSizeImage, b.png.size());
    int w = 0, rows = 0, channels = 0;
    // The final 0 asks stb_image for the channels the file really has. A fixed number would make
    // it convert, and the expected pixels would no longer show whether the encoder wrote grey or
    // RGB. The returned buffer belongs to the caller until stbi_image_free.
    stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(b.png.data()),
                                        static_cast<int>(b.png.size()), &w, &rows, &channels, 0);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 3);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(px), static_cast<size_t>(w * rows * channels)),
              c.decoded);
    stbi_image_free(px);
    h.ExpectBalanced();
  }
}

// A whole page in memory larger than a band goes as bands of its own rows,
// without a copy.
TEST_F(GdiPrintTest, AWholePageLargerThanABandIsSentAsSlicesOfItself) {
  // At 1024 pixels a row a band holds 2048 rows, so 4100 rows give two full bands and one of 4.
  gdiPage page = solidPage(1024, 4100);
  // Taken before the page is moved into the result. The blits must point at this address plus
  // whole rows, which holds only if the move hands over the buffer and no band is copied.
  const uint8_t* start = page.BGRA.data();
  auto job = ws->SubmitGDI(ctx, "P", "Doc", gdiOptions{}, 1,
                           [&](int, int) { return base::Result<gdiPage>(std::move(page)); });
  ASSERT_TRUE(job.ok()) << job.error().Message();
  FakeJob j = *api->Job(*job);
  ASSERT_EQ(j.blits.size(), 3u);
  EXPECT_EQ(j.blits[0].bits, start);
  EXPECT_EQ(j.blits[1].bits, start + 2048 * 1024 * 4);
  EXPECT_EQ(j.blits[2].bits, start + 4096 * 1024 * 4);
  EXPECT_EQ(j.blits[2].srcH, 4);
  ExpectBalanced();
}

// Between two bands is where a cancel takes effect, and a band that cannot
// be drawn fails its page: either way the page ends and the document is
// aborted.
TEST(GdiBandStopTest, ACancelOrAFailedBandAbortsInsideThePage) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancel" : "band fails");
    GdiHarness h;
    h.ctx = base::Context::WithCancel(base::Context::Background());
    int bands = 0;
    auto job = h.ws->SubmitGDI(h.ctx, "P", "Doc", gdiOptions{}, 2, [&](int, int) {
      gdiPage p;
      p.Width = 1024;
      p.Height = 5000;
      p.Bands = [&](int, int rows) -> base::Result<PageBytes> {
        // The counter goes up in both modes, but only the failing mode acts on it, at the second
        // band. In cancel mode the context ends while the first band is being made; that band is
        // still drawn, and the stop comes before the second is asked for.
        if (++bands == 2 && !cancel) return base::Error::New("boom");
        if (cancel) h.ctx->Cancel();
        PageBytes b;
        b.assign(static_cast<size_t>(1024) * rows * 4, 0xff);
        return b;
      };
      return base::Result<gdiPage>(std::move(p));
    });
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.error().Message(), cancel ? "print on \"P\" stopped in page 0: context canceled"
                                            : "render page 0: boom");
    EXPECT_EQ(job.error().Is(base::ErrCanceled), cancel);
    FakeJob j = h.api->Jobs().at(0);
    EXPECT_EQ(j.state, FakeJob::kAborted);
    // Both modes leave exactly one drawn band: the second one either failed to render or was never
    // requested.
    EXPECT_EQ(j.blits.size(), 1u);
    std::vector<std::string> calls = h.api->Calls();
    // The open page is ended before the document is aborted, and the DC is deleted last, since the
    // earlier calls still need it.
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"EndPage", "AbortDoc", "DeleteDC"}));
    h.ExpectBalanced();
  }
}

// ---- gdiOptions --------------------------------------------------------------

TEST(GdiOptionsTest, EmptyAndFormat) {
  gdiOptions o;
  EXPECT_TRUE(o.empty());
  // Zero copies count as no request, just like the default of 1, so they do not cause a devmode
  // negotiation by themselves.
  o.Copies = 0;
  EXPECT_TRUE(o.empty());
  EXPECT_EQ(formatGdiOptions(gdiOptions{}),
            "{Copies:1 Duplex: Color:<nil> Collate:<nil> Paper: DPI:0}");
  gdiOptions full{2, "long_edge", true, std::nullopt, "A4", 300};
  EXPECT_FALSE(full.empty());
  EXPECT_EQ(formatGdiOptions(full),
            "{Copies:2 Duplex:long_edge Color:true Collate:<nil> Paper:A4 DPI:300}");
  gdiOptions c;
  // Collate is optional, so an explicit false is a choice that must reach the driver. It is not
  // the same as unset, and the format shows false against <nil>.
  c.Collate = false;
  EXPECT_FALSE(c.empty());
  EXPECT_EQ(formatGdiOptions(c), "{Copies:1 Duplex: Color:<nil> Collate:false Paper: DPI:0}");
  // The unary plus turns each lambda into a plain function pointer. Without it every lambda has
  // its own type and the braced list could not be deduced. Each one sets a single field, to show
  // that one field is enough to make the options non-empty.
  for (auto f : {+[](gdiOptions& x) { x.Copies = 2; }, +[](gdiOptions& x) { x.Duplex = "none"; },
                 +[](gdiOptions& x) { x.Color = false; }, +[](gdiOptions& x) { x.Paper = "A4"; },
                 +[](gdiOptions& x) { x.DPI = 1; }}) {
    gdiOptions x;
    f(x);
    EXPECT_FALSE(x.empty());
  }
}

// ---- SubmitGDI ---------------------------------------------------------------

TEST_F(GdiPrintTest, PrintsEveryPageScaledToThePrintableArea) {
  auto job = print(gdiOptions{});
  ASSERT_TRUE(job.ok()) << job.error().Message();
  auto j = api->Job(*job);
  ASSERT_TRUE(j);
  EXPECT_TRUE(j->gdi);
  EXPECT_EQ(j->title, "Doc");
  EXPECT_EQ(j->state, FakeJob::kEnded);
  EXPECT_FALSE(j->devmode);  // printer defaults
  // One blit a page, because at 4000 bytes a row a band holds 2097 rows and these pages have 2000.
  ASSERT_EQ(j->blits.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const FakeBlit& b = j->blits[i];
    EXPECT_EQ(b.x, 800);
    EXPECT_EQ(b.y, 0);
    EXPECT_EQ(b.w, 3200);
    EXPECT_EQ(b.h, 6400);
    EXPECT_EQ(b.srcW, 1000);
    EXPECT_EQ(b.srcH, 2000);
    EXPECT_EQ(b.header.biSize, 40u);
    EXPECT_EQ(b.header.biWidth, 1000);
    EXPECT_EQ(b.header.biHeight, -2000);
    EXPECT_EQ(b.header.biPlanes, 1);
    EXPECT_EQ(b.header.biBitCount, 32);
    EXPECT_EQ(b.header.biCompression, 0u);
    EXPECT_EQ(b.header.biSizeImage, 0u);
    EXPECT_EQ(b.usage, 0u);
    EXPECT_EQ(b.rop, 0xCC0020u);
    EXPECT_EQ(b.firstPixel[0], static_cast<char>('0' + i));
  }
  // Each page is asked for once, in order, with the resolution of the DC. With no devmode that is
  // the fake printer's 600.
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{0, 600}, {1, 600}}));
  ExpectBalanced();
}

TEST_F(GdiPrintTest, LogsEveryStepWithThePrinter) {
  gdiOptions o{2, "long_edge", true, std::nullopt, "A4", 300};
  auto job = print(o);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  // The whole list is compared, so a missing, extra or reordered log line fails the test. "page
  // blitted" appears once for each of the two pages, while the band format is logged once, before
  // the first of them.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "\"gdi: negotiating devmode\"", "\"gdi: devmode done\"",
                            "\"gdi: CreateDC\"", "\"gdi: DC ready\"", "\"gdi: StartDoc\"",
                            "\"gdi: StartDoc ok\"", "\"gdi: band format\"", "\"gdi: page blitted\"",
                            "\"gdi: page blitted\"", "\"gdi: EndDoc\"", "\"gdi: EndDoc ok\""}));
  EXPECT_NE(line("gdi: band format").find("png=false grey=false"), std::string::npos)
      << line("gdi: band format");
  EXPECT_NE(line("gdi: negotiating devmode")
                .find("level=INFO msg=\"gdi: negotiating devmode\" printer=P options=\"{Copies:2 "
                      "Duplex:long_edge Color:true Collate:<nil> Paper:A4 DPI:300}\""),
            std::string::npos)
      << line("gdi: negotiating devmode");
  EXPECT_NE(line("gdi: devmode done").find("applied=true"), std::string::npos);
  // The requested 300 dpi comes back from the DC that was made with the devmode, which shows that
  // the option reached CreateDC.
  EXPECT_NE(line("gdi: DC ready").find("dpi=300 printable_px=4800x6400"), std::string::npos)
      << line("gdi: DC ready");
  EXPECT_NE(line("gdi: StartDoc").find("title=Doc"), std::string::npos);
  EXPECT_NE(line("gdi: StartDoc ok").find("spool_job_id=" + std::to_string(*job)),
            std::string::npos);
  EXPECT_NE(line("gdi: page blitted").find("page=0"), std::string::npos);
}

TEST_F(GdiPrintTest, EmptyOptionsUsePrinterDefaultsWithoutNegotiation) {
  // Spelling out every default must behave like default options. Negotiating would open the
  // printer a second time and call DocumentPropertiesW.
  auto job = print(gdiOptions{1, "", std::nullopt, std::nullopt, "", 0});
  ASSERT_TRUE(job.ok()) << job.error().Message();
  EXPECT_EQ(api->CallCount("OpenPrinterW"), 1);  // only the output-file check
  EXPECT_EQ(api->CallCount("DocumentPropertiesW"), 0);
  EXPECT_FALSE(api->Job(*job)->devmode);
  EXPECT_EQ(messages().front(), "\"gdi: using printer defaults (no options)\"");
  ExpectBalanced();
}

TEST_F(GdiPrintTest, DevmodeCarriesTheOptionsWithClamps) {
  // Copies are stored in a signed 16-bit member, where 40000 would wrap to -25536, so they stop at
  // 32767. The lower-case "a4" still finds "A4", the second name, and takes the second ID, 9.
  gdiOptions o{40000, "long_edge", true, false, "a4", 1200};
  auto job = print(o);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  std::vector<uint8_t> dm = devmodeOf(*job);
  EXPECT_EQ(DevmodeShort(dm, devmode::kCopies), 32767);
  EXPECT_EQ(DevmodeShort(dm, devmode::kDuplex), 2);
  EXPECT_EQ(DevmodeShort(dm, devmode::kColor), 2);
  EXPECT_EQ(DevmodeShort(dm, devmode::kCollate), 0);
  EXPECT_EQ(DevmodeShort(dm, devmode::kPrintQuality), 1200);
  EXPECT_EQ(DevmodeShort(dm, devmode::kPaperSize), 9);                  // the driver's ID of "A4"
  uint32_t want = 0x1 | 0x100 | 0x1000 | 0x800 | 0x8000 | 0x400 | 0x2;  // driver's 0x1 stays
  // dmFields tells the driver which members to read, so a value written without its bit would be
  // ignored. The comparison is exact: it also fails on a bit set for something that was not asked
  // for.
  EXPECT_EQ(DevmodeFields(dm), want);
  EXPECT_EQ(calls.front().second, 1200);  // the DC's resolution reaches the callback
  ExpectBalanced();
}

TEST_F(GdiPrintTest, HugeDpiIsClamped) {
  gdiOptions o;
  o.DPI = 100000;
  auto job = print(o, 1);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  // Cut down to 16 bits, 100000 would become 34464, read as -31072. Negative print qualities are
  // named quality levels rather than dots per inch, hence the clamp.
  EXPECT_EQ(DevmodeShort(devmodeOf(*job), devmode::kPrintQuality), 32767);
}

TEST_F(GdiPrintTest, DuplexColourAndCollateValues) {
  struct Case {
    std::string duplex;
    int16_t want;
  };
  for (const Case& c : {Case{"none", 1}, Case{"long_edge", 2}, Case{"short_edge", 3}}) {
    gdiOptions o;
    o.Duplex = c.duplex;
    o.Color = false;
    o.Collate = true;
    auto job = print(o, 1);
    ASSERT_TRUE(job.ok());
    std::vector<uint8_t> dm = devmodeOf(*job);
    EXPECT_EQ(DevmodeShort(dm, devmode::kDuplex), c.want) << c.duplex;
    EXPECT_EQ(DevmodeShort(dm, devmode::kColor), 1);
    EXPECT_EQ(DevmodeShort(dm, devmode::kCollate), 1);
    // Paper and resolution were not requested, so their bits, 0x2 and 0x400, must be absent. The
    // copies bit, 0x100, is there without a request because the fake driver's own defaults set it.
    EXPECT_EQ(DevmodeFields(dm), 0x1u | 0x100 | 0x1000 | 0x800 | 0x8000);
  }
  // Any other duplex text changes nothing; copies 1 leaves dmCopies alone.
  gdiOptions o;
  // Duplex names are matched exactly, unlike paper names. The text still makes the options
  // non-empty, so a devmode is negotiated and used, only without the duplex bit.
  o.Duplex = "Long_Edge";
  auto job = print(o, 1);
  ASSERT_TRUE(job.ok());
  std::vector<uint8_t> dm = devmodeOf(*job);
  EXPECT_EQ(DevmodeShort(dm, devmode::kDuplex), 0);
  EXPECT_EQ(DevmodeFields(dm), 0x1u | 0x100);
  EXPECT_EQ(DevmodeShort(dm, devmode::kCopies), 1);
}

TEST_F(GdiPrintTest, UnknownPaperLeavesThePaperAloneButAppliesTheRest) {
  gdiOptions o;
  o.Paper = "Tabloid";
  o.Copies = 3;
  auto job = print(o, 1);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  std::vector<uint8_t> dm = devmodeOf(*job);
  EXPECT_EQ(DevmodeShort(dm, devmode::kPaperSize), 9);  // the driver's default
  // The paper size alone proves little, as the driver's default is also 9. The clear field bit is
  // what shows that no paper was written.
  EXPECT_EQ(DevmodeFields(dm) & devmode::kFieldPaperSize, 0u);
  EXPECT_EQ(DevmodeShort(dm, devmode::kCopies), 3);
}

TEST_F(GdiPrintTest, PaperIDNeedsMatchingNameAndIDCounts) {
  // Names and IDs are paired by position. When the counts differ that pairing cannot be relied on,
  // so the paper is left out even though "A4" has an ID at its index.
  api->Printer("P").paperIDs = {1, 9};  // 3 names, 2 IDs
  gdiOptions o;
  o.Paper = "A4";
  o.Copies = 2;
  auto job = print(o, 1);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(DevmodeFields(devmodeOf(*job)) & devmode::kFieldPaperSize, 0u);
}

TEST_F(GdiPrintTest, PaperMatchUsesUnicodeCaseFolding) {
  api->Printer("P").paperNames = {"Letter", "ÉTIQUETTE", "A5"};
  gdiOptions o;
  // É and é differ outside ASCII, so lowering only A to Z would miss this match.
  o.Paper = "étiquette";
  auto job = print(o, 1);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(DevmodeShort(devmodeOf(*job), devmode::kPaperSize), 9);
}

TEST_F(GdiPrintTest, SmallDevmodeIsNotUsedAndTheJobStillPrints) {
  // A devmode reported at 160 bytes is too small to be used, so the options are dropped as a whole
  // and the job prints with the printer's defaults. The log says applied=false.
  api->Printer("P").devmodeSize = 160;
  gdiOptions o;
  o.Copies = 2;
  auto job = print(o);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  EXPECT_FALSE(api->Job(*job)->devmode);
  EXPECT_EQ(api->Job(*job)->blits.size(), 2u);
  EXPECT_NE(line("gdi: devmode done").find("applied=false"), std::string::npos);
  ExpectBalanced();
}

TEST_F(GdiPrintTest, FailedDevmodeCallsGiveNoDevmode) {
  for (int nth : {1, 2, 3}) {  // size query, defaults, merge
    // A new fake for every round, so that `nth` counts DocumentPropertiesW calls from one again.
    // Two copies are requested because default options would skip the negotiation and never reach
    // the failing call.
    auto fresh = std::make_shared<FakeWinApi>();
    FakePrinter p;
    p.name = "P";
    fresh->AddPrinter(p);
    fresh->Fail("DocumentPropertiesW", testing::kErrAccessDenied, nth);
    realWinspool w(fresh, base::Logger::New([](std::string_view) {}));
    gdiOptions o;
    o.Copies = 2;
    auto job = w.SubmitGDI(ctx, "P", "Doc", o, 1,
                           [](int, int) { return base::Result<gdiPage>(solidPage(2, 2)); });
    ASSERT_TRUE(job.ok()) << nth;
    EXPECT_FALSE(fresh->Job(*job)->devmode) << nth;
    EXPECT_TRUE(fresh->Counters().balanced()) << nth;
  }
}

// Ports whose StartDoc waits for a person (a dialog nobody sees in a
// service's session) are refused before any DC or job.
TEST_F(GdiPrintTest, PortsThatAskAPersonAreRefusedBeforeAnyDCOrJob) {
  struct Case {
    const char* port;
    const char* asks;
  } cases[] = {
      {"portprompt:", "prompts for an output file"},
      {"FILE:", "prompts for an output file"},
      {"XPSPort:", "prompts for an output file"},
      {"SHRFAX:", "opens the fax wizard"},
  };
  // The harness is shared by all rows. This works because the checks are for totals of zero: a DC,
  // job or callback from an earlier row would still fail a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    api->Printer("P").port = c.port;
    auto job = print(gdiOptions{});
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.error().Message(),
              std::string("printer \"P\" ") + c.asks + " and cannot accept unattended jobs");
    EXPECT_EQ(api->CallCount("CreateDCW"), 0);
    EXPECT_TRUE(api->Jobs().empty());
    EXPECT_TRUE(calls.empty());
    ExpectBalanced();
  }
}

TEST_F(GdiPrintTest, UnopenablePrinterSkipsThePortCheck) {
  // With default options the port check makes the only OpenPrinterW call. If it fails the port is
  // unknown, and the job goes ahead rather than being refused.
  api->Fail("OpenPrinterW", testing::kErrAccessDenied, 1);
  auto job = print(gdiOptions{});
  ASSERT_TRUE(job.ok()) << job.error().Message();
  ExpectBalanced();
}

TEST_F(GdiPrintTest, UnopenablePrinterWithOptionsFails) {
  // The port check passes over its failed open as in the test above. Here the options also need
  // the printer open for the devmode, and that failure does end the job, before any DC is made.
  api->Fail("OpenPrinterW", testing::kErrAccessDenied);
  gdiOptions o;
  o.DPI = 300;
  auto job = print(o);
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "OpenPrinter \"P\": Access is denied");
  EXPECT_EQ(api->CallCount("CreateDCW"), 0);
  ExpectBalanced();
}

TEST_F(GdiPrintTest, CallbackFailureOnThirdPageAbortsAfterTwoPages) {
  auto job = ws->SubmitGDI(ctx, "P", "Doc", gdiOptions{}, 5, [&](int i, int) {
    if (i == 2) return base::Result<gdiPage>(base::Error::New("boom"));
    return base::Result<gdiPage>(solidPage(10, 10));
  });
  ASSERT_FALSE(job.ok());
  // An error from the callback is reported as "render page 2", while a failing GDI call reads
  // "page 2 on" and the printer, so the message tells which side failed.
  EXPECT_EQ(job.error().Message(), "render page 2: boom");
  ASSERT_EQ(api->Jobs().size(), 1u);
  FakeJob j = api->Jobs()[0];
  EXPECT_EQ(j.state, FakeJob::kAborted);
  EXPECT_EQ(j.blits.size(), 2u);
  EXPECT_EQ(api->CallCount("EndDoc"), 0);
  std::vector<std::string> c = api->Calls();
  EXPECT_EQ(std::vector<std::string>(c.end() - 2, c.end()),
            (std::vector<std::string>{"AbortDoc", "DeleteDC"}));
  ExpectBalanced();
}

// A cancel, or the job's time limit, ending the context while page 0 is
// drawn stops the loop before page 1: that page is never asked for, the
// document is aborted (the spooler erases it) and the error is the context's.
TEST(GdiStopTest, AContextEndingAfterAPageAbortsBeforeTheNext) {
  // `make` is a function so that the 300 ms of the deadline row start when its turn comes, not
  // when the table is built. They must be long enough for page 0 to finish, as the test expects
  // the stop before page 1.
  struct Case {
    const char* name;
    std::function<base::ContextPtr()> make;
    std::function<void(const base::ContextPtr&)> end;  // run when page 0 has ended
    base::Error want;
  } cases[] = {
      {"cancel", [] { return base::Context::WithCancel(base::Context::Background()); },
       [](const base::ContextPtr& c) { c->Cancel(); }, base::ErrCanceled},
      {"deadline",
       [] {
         return base::Context::WithTimeout(base::Context::Background(),
                                           std::chrono::milliseconds(300));
       },
       [](const base::ContextPtr& c) { c->Wait(); }, base::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GdiHarness h;
    h.ctx = c.make();
    // The hook runs as a page ends, so at a count of 1 page 0 is complete. The deadline row waits
    // there until the context has ended, which makes the check before page 1 certain to see it.
    h.api->SetOnPageEnded([&](int ended) {
      if (ended == 1) c.end(h.ctx);
    });
    auto job = h.print(gdiOptions{}, 3);
    ASSERT_FALSE(job.ok());
    EXPECT_TRUE(job.error().Is(c.want)) << job.error().Message();
    EXPECT_EQ(job.error().Message(), "print on \"P\" stopped before page 1: " + c.want.Message());
    EXPECT_EQ(h.calls, (std::vector<std::pair<int, int>>{{0, 600}}));
    ASSERT_EQ(h.api->Jobs().size(), 1u);
    FakeJob j = h.api->Jobs()[0];
    EXPECT_EQ(j.state, FakeJob::kAborted);
    EXPECT_EQ(j.blits.size(), 1u);
    std::vector<std::string> calls = h.api->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"AbortDoc", "DeleteDC"}));
    h.ExpectBalanced();
  }
}

// A job whose context ended while it waited for its turn makes no device
// context and no document.
TEST_F(GdiPrintTest, AnEndedContextStartsNoDocument) {
  // The empty braces are a timeout of zero, so the context has already ended when SubmitGDI is
  // called. The empty call list shows that not even the printer's port is looked up.
  ctx = base::Context::WithTimeout(base::Context::Background(), {});
  auto job = print(gdiOptions{}, 2);
  ASSERT_FALSE(job.ok());
  EXPECT_TRUE(job.error().Is(base::ErrDeadlineExceeded)) << job.error().Message();
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(api->Calls().empty());
  EXPECT_TRUE(api->Jobs().empty());
}

// A failing GDI procedure: the message names it and the page, every handle is
// released, a started document is aborted unless EndDoc itself failed, and the
// calls end in that order.
TEST(GdiFailureTest, EachFailingProcedureIsReportedAndCleanedUp) {
  struct Case {
    std::string proc;
    int nth;  // which call of `proc` fails
    int pages;
    std::string wantMessage;
    int wantJobs;    // documents the spooler saw
    int wantAborts;  // AbortDoc calls
    std::vector<std::string> wantLastCalls;
  };
  // The 1000 x 2000 pages fit in one band each, so `nth` 2 for StretchDIBits means page 1. The
  // CreateDCW row also shows that the port check closes its printer handle before the DC is made.
  // StartDocW wants no abort, as no document exists yet.
  const Case cases[] = {
      {"CreateDCW",
       1,
       2,
       "CreateDC for \"P\": Not enough memory resources are available to process this command",
       0,
       0,
       {"ClosePrinter", "CreateDCW"}},
      {"StartDocW", 1, 2, "StartDoc on \"P\": Access is denied", 0, 0, {"StartDocW", "DeleteDC"}},
      {"StartPage",
       1,
       2,
       "page 0 on \"P\": StartPage: Access is denied",
       1,
       1,
       {"StartPage", "AbortDoc", "DeleteDC"}},
      {"StretchDIBits",
       2,
       3,
       "page 1 on \"P\": StretchDIBits: The parameter is incorrect",
       1,
       1,
       {"StretchDIBits", "EndPage", "AbortDoc", "DeleteDC"}},
      {"EndPage",
       2,
       2,
       "page 1 on \"P\": EndPage: Access is denied",
       1,
       1,
       {"EndPage", "AbortDoc", "DeleteDC"}},
      {"EndDoc", 1, 2, "EndDoc on \"P\": Access is denied", 1, 0, {"EndDoc", "DeleteDC"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proc);
    GdiHarness t;
    // Each code is chosen to give the system text that ends the row's expected message.
    uint32_t code = c.proc == "CreateDCW"       ? testing::kErrNotEnoughMemory
                    : c.proc == "StretchDIBits" ? testing::kErrInvalidParameter
                                                : testing::kErrAccessDenied;
    t.api->Fail(c.proc, code, c.nth);
    auto job = t.print(gdiOptions{}, c.pages);
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.error().Message(), c.wantMessage);
    EXPECT_EQ(static_cast<int>(t.api->Jobs().size()), c.wantJobs);
    EXPECT_EQ(t.api->Counters().gdiDocAborts, c.wantAborts);
    EXPECT_EQ(t.api->CallCount("AbortDoc"), c.wantAborts);
    // A failed CreateDC hands back no DC, so there is nothing to delete. In every other row the DC
    // must be deleted exactly once.
    EXPECT_EQ(t.api->Counters().dcDeletes, c.proc == "CreateDCW" ? 0 : 1);
    std::vector<std::string> calls = t.api->Calls();
    // Checked first because the next line steps back from the end of the list; with too few calls
    // it would step past the beginning.
    ASSERT_GE(calls.size(), c.wantLastCalls.size());
    EXPECT_EQ(std::vector<std::string>(calls.end() - c.wantLastCalls.size(), calls.end()),
              c.wantLastCalls);
    t.ExpectBalanced();
  }
}

TEST_F(GdiPrintTest, ZeroPagesMakeAStartedAndEndedDocument) {
  auto job = print(gdiOptions{}, 0);
  ASSERT_TRUE(job.ok()) << job.error().Message();
  auto j = api->Job(*job);
  // No pages is not an error: the document is started and then ended normally, not aborted, and
  // the caller gets a job ID.
  EXPECT_EQ(j->state, FakeJob::kEnded);
  EXPECT_EQ(j->pagesStarted, 0);
  EXPECT_TRUE(calls.empty());
  ExpectBalanced();
}

TEST_F(GdiPrintTest, NulInTitleDeletesTheDCAndMakesNoJob) {
  // The explicit length keeps the zero byte inside the string. Windows takes titles and names as
  // zero-terminated text, so an accepted one would be silently cut to "a".
  auto job = ws->SubmitGDI(ctx, "P", std::string("a\0b", 3), gdiOptions{}, 1,
                           [](int, int) { return base::Result<gdiPage>(solidPage(1, 1)); });
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "invalid argument");
  EXPECT_TRUE(api->Jobs().empty());
  ExpectBalanced();

  // Clears the calls of the first submission, so the empty list below speaks only for the second.
  // A bad printer name is rejected before any Windows call.
  api->ClearCalls();
  job = ws->SubmitGDI(ctx, std::string("P\0", 2), "T", gdiOptions{}, 1,
                      [](int, int) { return base::Result<gdiPage>(solidPage(1, 1)); });
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "invalid argument");
  EXPECT_TRUE(api->Calls().empty());
}

TEST_F(GdiPrintTest, PagesWithoutPixelsOrWithTooFewBytesFailAsPageErrors) {
  auto job = ws->SubmitGDI(ctx, "P", "T", gdiOptions{}, 1,
                           [](int, int) { return base::Result<gdiPage>(solidPage(0, 10)); });
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "page 0 on \"P\": page image has no pixels (0x10)");
  ExpectBalanced();

  job = ws->SubmitGDI(ctx, "P", "T", gdiOptions{}, 1, [](int, int) {
    gdiPage p = solidPage(10, 10);
    // A 10 x 10 page needs 10 * 10 * 4 = 400 bytes. One byte short is already refused, because
    // StretchDIBits takes the size from the header and would read past the end of the buffer.
    p.BGRA.resize(399);
    return base::Result<gdiPage>(std::move(p));
  });
  ASSERT_FALSE(job.ok());
  EXPECT_EQ(job.error().Message(), "page 0 on \"P\": page image holds 399 bytes, want 400");
  // The count covers both submissions: a bad page is found only once its document has started, so
  // each of the two has to be aborted.
  EXPECT_EQ(api->Counters().gdiDocAborts, 2);
  ExpectBalanced();
}

TEST_F(GdiPrintTest, EveryGdiCallAndCallbackRunOnTheCallingThread) {
  std::thread::id worker, seen;
  bool other = false;
  std::thread t([&] {
    worker = std::this_thread::get_id();
    auto job = ws->SubmitGDI(ctx, "P", "T", gdiOptions{}, 3, [&](int, int) {
      // A default-constructed id belongs to no running thread, so it marks the first call. Later
      // calls must match the thread seen then.
      if (seen == std::thread::id()) seen = std::this_thread::get_id();
      other = other || std::this_thread::get_id() != seen;
      return base::Result<gdiPage>(solidPage(4, 4));
    });
    EXPECT_TRUE(job.ok());
  });
  // The join makes the values written on the worker thread visible here, so `seen`, `worker` and
  // `other` can be read without a lock.
  t.join();
  EXPECT_EQ(seen, worker);
  EXPECT_FALSE(other);
  EXPECT_EQ(api->Counters().wrongThread, 0);
  ExpectBalanced();
}

}  // namespace
}  // namespace qb::spooler::win
