#include "pdfrender/renderer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "base/file.h"
#include "pdfrender/pdf_builder.h"
#include "pdfrender/renderer_test_peer.h"
#include "pdfrender/wasm_host.h"

namespace qb::pdfrender {
namespace {

using testing::MakePdf;
using testing::PdfFromObjects;
using testing::StreamObject;
using testing::TestPage;

struct Pixel {
  int r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

void PrintTo(const Pixel& p, std::ostream* os) {
  *os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

constexpr Pixel kWhite{255, 255, 255, 255};
constexpr Pixel kClear{0, 0, 0, 0};

Pixel at(const RGBAImage& img, int x, int y) {
  const uint8_t* p = img.Pixels() + static_cast<size_t>(y) * img.Stride() + x * 4;
  return Pixel{p[0], p[1], p[2], p[3]};
}

bool allOpaque(const RGBAImage& img) {
  for (int y = 0; y < img.Height(); y++) {
    for (int x = 0; x < img.Width(); x++) {
      if (at(img, x, y).a != 255) return false;
    }
  }
  return true;
}

std::string testdata(const std::string& name) {
  auto bytes = base::ReadFile(base::JoinPath(QB_PDFRENDER_TESTDATA, name));
  EXPECT_TRUE(bytes.ok()) << bytes.error().Message();
  return bytes.ok() ? *bytes : std::string();
}

std::unique_ptr<Renderer> newRenderer() {
  auto r = Renderer::New();
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(r).value() : nullptr;
}

std::unique_ptr<Document> open(Renderer& r, const std::string& bytes) {
  auto doc = r.Open(bytes);
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  return doc.ok() ? std::move(doc).value() : nullptr;
}

// One page: a red square near the top left corner and a blue one near the
// bottom right, on a letter page.
std::string twoSquares() {
  return MakePdf({TestPage{.content = "1 0 0 rg 72 648 72 72 re f 0 0 1 rg 468 72 72 72 re f"}});
}

TEST(RendererTest, ImageSizeIsPageSizeTimesDpiOver72RoundedUp) {
  struct Case {
    std::string mediaBox, extra;
    int dpi, width, height;
  };
  const Case cases[] = {
      {"0 0 612 792", "", 72, 612, 792},
      {"0 0 612 792", "", 203, 1726, 2233},  // 1725.5 and 2232.75 round up
      {"0 0 612 792", "", 600, 5100, 6600},
      {"0 0 595.28 841.89", "", 300, 2481, 3508},  // A4
      {"0 0 612 792", "/Rotate 90", 72, 792, 612},
  };
  auto r = newRenderer();
  ASSERT_TRUE(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mediaBox + " " + c.extra + " at " + std::to_string(c.dpi));
    auto doc = open(*r, MakePdf({TestPage{.mediaBox = c.mediaBox, .extra = c.extra}}));
    ASSERT_TRUE(doc);
    auto img = doc->RenderPage(0, c.dpi);  // the 600 dpi image is 134 MB: dropped each round
    ASSERT_TRUE(img.ok()) << img.error().Message();
    EXPECT_EQ(img->Width(), c.width);
    EXPECT_EQ(img->Height(), c.height);
    auto pt = doc->PageSize(0);  // what the image's size is known by before it is drawn
    ASSERT_TRUE(pt.ok()) << pt.error().Message();
    EXPECT_EQ(std::ceil(pt->first * c.dpi / 72), c.width);
    EXPECT_EQ(std::ceil(pt->second * c.dpi / 72), c.height);
    EXPECT_EQ(img->Stride(), c.width * 4);
    EXPECT_EQ(img->Bounds().Dx(), c.width);
    EXPECT_EQ(img->Bounds().Dy(), c.height);
    EXPECT_EQ(img->Size(), static_cast<size_t>(c.width) * 4 * c.height);
  }
}

TEST(RendererTest, OpaquePageIsOnWhiteInRgbaOrderTopDown) {
  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto doc = open(*r, twoSquares());
  ASSERT_TRUE(doc);
  auto img = doc->RenderPage(0, 72);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(at(*img, 0, 0), kWhite);
  EXPECT_EQ(at(*img, 611, 791), kWhite);
  EXPECT_EQ(at(*img, 100, 100), (Pixel{255, 0, 0, 255}));  // red, upper left
  EXPECT_EQ(at(*img, 500, 700), (Pixel{0, 0, 255, 255}));  // blue, lower right
  EXPECT_TRUE(allOpaque(*img));

  // Printing leaves opaque pages as they are.
  auto print = doc->RenderPageForPrint(0, 72);
  ASSERT_TRUE(print.ok()) << print.error().Message();
  ASSERT_EQ(print->Size(), img->Size());
  EXPECT_EQ(0, std::memcmp(print->Pixels(), img->Pixels(), img->Size()));
}

// Blend modes and constant alpha make PDFium report transparency.
std::string transparentPage() {
  return MakePdf({TestPage{
      .content = "1 0.8 0 rg 72 392 300 300 re f "           // yellow
                 "/M gs 0 0.5 1 rg 222 242 300 300 re f "    // multiplied blue over it
                 "/D gs 0.8 0.2 0.6 rg 72 72 100 100 re f "  // difference over nothing
                 "/H gs 0 0.6 0.2 rg 400 72 150 100 re f",   // half-transparent green
      .resources = "<< /ExtGState << /M << /BM /Multiply >> /D << /BM /Difference >> "
                   "/H << /BM /Normal /ca 0.5 >> >> >>",
  }});
}

TEST(RendererTest, TransparentPageKeepsZeroBackgroundAndPrintsOnWhite) {
  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto doc = open(*r, transparentPage());
  ASSERT_TRUE(doc);
  // Image rows run top down: PDF y maps to 792 - y.
  const int cornerX = 5, cornerY = 5;
  const int yellowX = 100, yellowY = 792 - 650;
  const int overlapX = 300, overlapY = 792 - 450;
  const int differenceX = 100, differenceY = 792 - 100;
  const int halfX = 450, halfY = 792 - 100;

  auto img = doc->RenderPage(0, 72);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(at(*img, cornerX, cornerY), kClear);
  EXPECT_EQ(at(*img, yellowX, yellowY), (Pixel{255, 204, 0, 255}));
  EXPECT_NEAR(at(*img, halfX, halfY).a, 128, 1);

  auto print = doc->RenderPageForPrint(0, 72);
  ASSERT_TRUE(print.ok()) << print.error().Message();
  EXPECT_TRUE(allOpaque(*print));
  EXPECT_EQ(at(*print, cornerX, cornerY), kWhite);
  EXPECT_EQ(at(*print, yellowX, yellowY), (Pixel{255, 204, 0, 255}));
  EXPECT_EQ(at(*print, overlapX, overlapY), (Pixel{0, 102, 0, 255}));
  // The page's own backdrop is empty there, as in other renderers; drawing on
  // a white bitmap instead would give the inverse (51, 204, 102).
  EXPECT_EQ(at(*print, differenceX, differenceY), (Pixel{204, 51, 153, 255}));
  Pixel half = at(*print, halfX, halfY);
  EXPECT_NEAR(half.r, 128, 1);
  EXPECT_NEAR(half.g, 204, 1);
  EXPECT_NEAR(half.b, 153, 1);
}

// Mean absolute difference per channel and the share of pixels that differ by
// more than 64 in some channel, against an RGB reference.
struct Diff {
  double mean = 0;
  double farShare = 0;
};

Diff compare(const RGBAImage& img, const unsigned char* ref) {
  Diff d;
  size_t far = 0;
  uint64_t sum = 0;
  for (int y = 0; y < img.Height(); y++) {
    for (int x = 0; x < img.Width(); x++) {
      Pixel p = at(img, x, y);
      const unsigned char* q = ref + (static_cast<size_t>(y) * img.Width() + x) * 3;
      int dr = std::abs(p.r - q[0]), dg = std::abs(p.g - q[1]), db = std::abs(p.b - q[2]);
      sum += dr + dg + db;
      if (dr > 64 || dg > 64 || db > 64) far++;
    }
  }
  double n = static_cast<double>(img.Width()) * img.Height();
  d.mean = static_cast<double>(sum) / (3 * n);
  d.farShare = static_cast<double>(far) / n;
  return d;
}

// The reference PNGs are pdftoppm's renderings at 72 dpi (make_fixtures.sh).
// Anti-aliasing and font rasterisation differ between the two renderers along
// edges; a wrong colour order, a shifted or scaled page or a missing object
// fails by far.
TEST(RendererTest, MatchesPopplersRenderingWithinTolerance) {
  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto doc = open(*r, testdata("reference.pdf"));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->PageCount(), 2);
  for (int page = 0; page < 2; page++) {
    SCOPED_TRACE("page " + std::to_string(page + 1));
    std::string png = testdata("reference-" + std::to_string(page + 1) + ".png");
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<unsigned char, void (*)(void*)> ref(
        stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                              static_cast<int>(png.size()), &w, &h, &channels, 3),
        stbi_image_free);
    ASSERT_TRUE(ref);
    // Page 2 has blend modes: printing composites it over white, as poppler does.
    auto img = doc->RenderPageForPrint(page, 72);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    ASSERT_EQ(img->Width(), w);
    ASSERT_EQ(img->Height(), h);
    Diff d = compare(*img, ref.get());
    EXPECT_LT(d.mean, 1.0);
    EXPECT_LT(d.farShare, 0.002);
    std::printf("page %d: mean abs difference %.3f per channel, %.3f%% of pixels over 64\n",
                page + 1, d.mean, 100 * d.farShare);
  }
}

TEST(RendererTest, ImageStaysUnchangedAfterItsDocumentCloses) {
  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto doc = open(*r, testdata("reference.pdf"));
  ASSERT_TRUE(doc);
  auto img = doc->RenderPage(0, 72);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  std::vector<uint8_t> before(img->Pixels(), img->Pixels() + img->Size());
  doc->Close();
  // Reuse the memory PDFium had: another document, another render.
  auto other = open(*r, twoSquares());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->RenderPage(0, 72).ok());
  other->Close();
  r->Close();
  EXPECT_EQ(0, std::memcmp(before.data(), img->Pixels(), before.size()));
}

TEST(RendererTest, PrintRenderReusesABufferLargeEnoughAndReplacesASmallerOne) {
  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto doc =
      open(*r, MakePdf({TestPage{.mediaBox = "0 0 100 100", .content = "1 0 0 rg 0 0 50 50 re f"},
                        TestPage{.mediaBox = "0 0 200 100"}}));
  ASSERT_TRUE(doc);
  const size_t small = 100 * 100 * 4;

  // Large enough, with stale bytes in it: the render owns it and overwrites all.
  PixelBuffer reuse{std::unique_ptr<uint8_t[]>(new uint8_t[small + 64]), small + 64};
  std::memset(reuse.bytes.get(), 0x5a, small + 64);
  const uint8_t* given = reuse.bytes.get();
  auto img = doc->RenderPageForPrint(0, 72, reuse);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(img->Pixels(), given);
  EXPECT_FALSE(reuse.bytes);
  EXPECT_EQ(img->Size(), small);
  EXPECT_EQ(at(*img, 10, 90), (Pixel{255, 0, 0, 255}));
  EXPECT_EQ(at(*img, 90, 10), kWhite);
  auto plain = doc->RenderPageForPrint(0, 72);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(0, std::memcmp(plain->Pixels(), img->Pixels(), small));

  // Too small for a 200 x 100 page: a new buffer, and the old one is gone.
  reuse = PixelBuffer{img->TakePixels(), small};
  auto wide = doc->RenderPageForPrint(1, 72, reuse);
  ASSERT_TRUE(wide.ok()) << wide.error().Message();
  EXPECT_EQ(wide->Size(), size_t{200 * 100 * 4});
  EXPECT_FALSE(reuse.bytes);
  EXPECT_EQ(reuse.capacity, 0u);
}

TEST(RendererTest, DocumentWithoutPagesOpensWithZeroPages) {
  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto doc = open(*r, MakePdf({}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->PageCount(), 0);
  auto img = doc->RenderPage(0, 72);
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().Message(), "render page 0 at 72 dpi: no such page (the document has 0)");
}

TEST(RendererTest, BadDocumentsFailToOpenAndTheRendererCarriesOn) {
  std::string valid = testdata("reference.pdf");
  struct Case {
    std::string name, bytes, message;
    int code;
  };
  const Case cases[] = {
      {"empty", "", "open pdf: file not in PDF format or corrupted", 3},
      {"not a pdf", "hello, printer\n", "open pdf: file not in PDF format or corrupted", 3},
      {"truncated", valid.substr(0, 600), "open pdf: file not in PDF format or corrupted", 3},
      {"encrypted", testdata("encrypted.pdf"), "open pdf: password required or incorrect password",
       4},
  };
  auto r = newRenderer();
  ASSERT_TRUE(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = r->Open(c.bytes);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().Message(), c.message);
    const PdfiumError* detail = doc.error().As<PdfiumError>();
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(detail->code, c.code);
  }
  auto doc = open(*r, valid);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->RenderPage(0, 72).ok());
}

TEST(RendererTest, PageOutsideTheDocumentFails) {
  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto doc = open(*r, testdata("reference.pdf"));
  ASSERT_TRUE(doc);
  for (int index : {2, -1}) {
    auto img = doc->RenderPage(index, 300);
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error().Message(), "render page " + std::to_string(index) +
                                         " at 300 dpi: no such page (the document has 2)");
  }
  EXPECT_TRUE(doc->RenderPage(1, 72).ok());
}

TEST(RendererTest, PageTooLargeForMemoryFailsCleanly) {
  // No pixel limit of the renderer's own: PDFium's memory is the bound.
  auto unlimited = Renderer::New(RendererLimits{.maxPagePixels = INT64_MAX});
  ASSERT_TRUE(unlimited.ok()) << unlimited.error().Message();
  Renderer& r = **unlimited;
  // 200 × 200 inches: 120000 × 120000 pixels at 600 dpi, 57.6 GB.
  auto huge = open(r, MakePdf({TestPage{.mediaBox = "0 0 14400 14400"}}));
  ASSERT_TRUE(huge);
  auto img = huge->RenderPage(0, 600);
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().Message(),
            "render page 0 at 600 dpi: cannot create a 120000x120000 bitmap");
  EXPECT_EQ(img.error().As<PdfiumTrap>(), nullptr);
  // Nothing was lost: the same document renders at a sane resolution.
  EXPECT_TRUE(huge->RenderPage(0, 10).ok());
}

TEST(RendererTest, DPIWithinKeepsAPageUnderThePixelLimit) {
  struct Case {
    double w, h;
    int dpi;
    int64_t max;
    int want;
  };
  const Case cases[] = {
      {612, 792, 600, 5100 * 6600, 600},      // exactly at the limit
      {612, 792, 600, 5100 * 6600 - 1, 599},  // one pixel short
      {14400, 14400, 600, 25'000'000, 25},    // 5000 x 5000
      {14400, 14400, 600, 1, 0},              // not even 1 dpi fits
      {0, 792, 600, 1'000'000, 0},            // no area
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DPIWithin(c.w, c.h, c.dpi, c.max), c.want) << c.w << "x" << c.h << " " << c.max;
  }
  EXPECT_EQ(RendererLimits{}.maxPagePixels, 10'914LL * 15'435LL);  // A2 at 600 dpi, 10% spare
}

// A page's bitmap is sized by the document: a page beyond the limit is
// refused as an image and drawn coarser for a device, and the memory it grew
// PDFium by is given back once no document is open.
TEST(RendererTest, PagesOverThePixelLimitCostNoMoreThanTheLimit) {
  auto limited = Renderer::New(
      RendererLimits{.maxPagePixels = 25'000'000, .recycleAboveBytes = uint64_t{64} << 20});
  ASSERT_TRUE(limited.ok()) << limited.error().Message();
  Renderer& r = **limited;
  auto small = open(r, twoSquares());
  ASSERT_TRUE(small);
  ASSERT_TRUE(small->RenderPage(0, 72).ok());
  small->Close();
  const uint64_t usual = RendererTestPeer::MemorySize(r);
  ASSERT_GT(usual, 0u);

  auto huge = open(r, MakePdf({TestPage{.mediaBox = "0 0 14400 14400"}}));
  ASSERT_TRUE(huge);
  auto img = huge->RenderPage(0, 600);
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().Message(),
            "render page 0 at 600 dpi: page of 14400 x 14400 points is 120000 x 120000 pixels "
            "at 600 dpi, more than the 25000000 a page may have");
  {
    auto page = huge->RenderPageForDevice(0, 600);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    EXPECT_EQ(page->Width(), 5000);  // 25 dpi
    EXPECT_EQ(page->Height(), 5000);
  }
  EXPECT_GT(RendererTestPeer::MemorySize(r), usual + (uint64_t{64} << 20));
  huge->Close();

  auto again = open(r, twoSquares());
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->RenderPage(0, 72).ok());
  EXPECT_EQ(RendererTestPeer::MemorySize(r), usual);
}

// libjpeg reports a broken JPEG by longjmp, which the host carries out for
// the module (emscripten's invoke_* and _emscripten_throw_longjmp).
TEST(RendererTest, BrokenJpegDoesNotStopThePage) {
  std::string jpeg = std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(200, 'x');
  std::string pdf = MakePdf(
      {TestPage{.content = "q 300 0 0 300 50 400 cm /I Do Q 0 0 1 rg 468 72 72 72 re f",
                .resources = "<< /XObject << /I 5 0 R >> >>"}},
      {StreamObject("/Type /XObject /Subtype /Image /Width 16 /Height 16 /ColorSpace /DeviceRGB "
                    "/BitsPerComponent 8 /Filter /DCTDecode",
                    jpeg)});
  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto doc = open(*r, pdf);
  ASSERT_TRUE(doc);
  for (int i = 0; i < 3; i++) {
    auto img = doc->RenderPage(0, 72);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    EXPECT_EQ(at(*img, 500, 700), (Pixel{0, 0, 255, 255}));
  }
}

TEST(RendererTest, FaultFailsTheCallAndANewInstanceServesLaterDocuments) {
  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto before = open(*r, twoSquares());
  ASSERT_TRUE(before);

  base::Error fault = RendererTestPeer::Fault(*r);
  EXPECT_EQ(fault.Message(), "pdfium fault: out-of-bounds memory access");
  const PdfiumTrap* trap = fault.As<PdfiumTrap>();
  ASSERT_NE(trap, nullptr);
  EXPECT_EQ(trap->trap, WASM_RT_TRAP_OOB);

  // What PDFium held for the document went down with the instance.
  auto lost = before->RenderPage(0, 72);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().Message(),
            "render page 0 at 72 dpi: document lost: pdfium was restarted after a fault");
  before->Close();

  auto after = open(*r, twoSquares());
  ASSERT_TRUE(after);
  auto img = after->RenderPage(0, 72);
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(at(*img, 100, 100), (Pixel{255, 0, 0, 255}));
}

// A page tree 1,024 levels deep, the most PDFium accepts, takes some 1,050
// nested calls in the module: more than wasm2c's default limit of 500, and on
// a worker thread's stack (2 MB on Windows) as in the agent.
TEST(RendererTest, DeepestPageTreeRendersOnAWorkerThread) {
  constexpr int kLevels = 1024;
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  for (int i = 0; i < kLevels; i++) {
    int node = 2 + i;
    std::string parent = i == 0 ? "" : "/Parent " + std::to_string(node - 1) + " 0 R ";
    objects.push_back("<< /Type /Pages " + parent + "/Kids [" + std::to_string(node + 1) +
                      " 0 R] /Count 1 >>");
  }
  const std::string content = "0 0 1 rg 468 72 72 72 re f";
  objects.push_back("<< /Type /Page /Parent " + std::to_string(kLevels + 1) +
                    " 0 R /MediaBox [0 0 612 792] /Contents " + std::to_string(kLevels + 3) +
                    " 0 R >>");
  objects.push_back(StreamObject("", content));

  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto doc = open(*r, PdfFromObjects(objects));
  ASSERT_TRUE(doc);
  base::Result<RGBAImage> img = base::Error::New("not rendered");
  std::thread([&] { img = doc->RenderPage(0, 72); }).join();
  ASSERT_TRUE(img.ok()) << img.error().Message();
  EXPECT_EQ(at(*img, 500, 700), (Pixel{0, 0, 255, 255}));
}

TEST(RendererTest, SecondRendererWaitsForTheFirstToClose) {
  auto first = newRenderer();
  ASSERT_TRUE(first);
  std::atomic<bool> done{false};
  base::Result<std::unique_ptr<Renderer>> second = base::Error::New("not started");
  std::thread t([&] {
    second = Renderer::New();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done) << "two renderers ran PDFium side by side";
  first->Close();
  t.join();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  auto doc = open(**second, twoSquares());
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->RenderPage(0, 72).ok());
}

TEST(RendererTest, ClosedRendererFailsCallsOfItsDocuments) {
  auto r = newRenderer();
  ASSERT_TRUE(r);
  auto doc = open(*r, twoSquares());
  ASSERT_TRUE(doc);
  r->Close();
  auto img = doc->RenderPage(0, 72);
  ASSERT_FALSE(img.ok());
  EXPECT_EQ(img.error().Message(), "render page 0 at 72 dpi: renderer closed");
  auto again = r->Open(twoSquares());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "open pdf: renderer closed");
  doc->Close();
}

// ---- bands -------------------------------------------------------------------

// Curves, strokes and a grey wedge that cross band edges at every angle, so
// that a band drawn differently from its part of the whole page shows.
const std::string kCrossing =
    "0.2 0.6 0.9 rg 100 100 m 500 900 300 -200 550 700 c f "
    "0 0 0 RG 7 w 1 J 30 20 m 580 770 l S "
    "0.5 g 0 400 m 612 420 l 612 430 l 0 410 l f "
    "1 0 0 RG 0.3 w 306 396 m 306 396 200 0 360 re S";

// Bands put back together are the page RenderPageForDevice draws whole, byte
// for byte, whatever the page, its rotation, the resolution and where the
// band edges fall; and nothing is drawn outside a band's rows.
TEST(PageBandsTest, BandsComposeIntoTheWholePage) {
  struct Case {
    std::string name;
    std::string pdf;
    int index, dpi, bandRows;
  };
  auto page = [](std::string box, std::string extra) {
    return MakePdf(
        {TestPage{.mediaBox = std::move(box), .content = kCrossing, .extra = std::move(extra)}});
  };
  const std::string reference = testdata("reference.pdf");
  const Case cases[] = {
      {"letter", page("0 0 612 792", ""), 0, 300, 300},  // 3300 rows: 11 whole bands
      {"A4 landscape", page("0 0 841.89 595.28", ""), 0, 200, 100},
      {"rotated", page("0 0 612 792", "/Rotate 90"), 0, 150, 77},
      {"odd resolution", page("0 0 612 792", ""), 0, 157, 64},
      {"band count not whole", page("0 0 612 792", ""), 0, 300, 250},  // 13.2 bands
      {"one row a band", page("0 0 200 100", ""), 0, 97, 1},
      {"text, fonts and an image", reference, 0, 300, 333},
      {"blend modes", reference, 1, 144, 100},
  };
  auto r = newRenderer();
  ASSERT_TRUE(r);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = open(*r, c.pdf);
    ASSERT_TRUE(doc);
    std::vector<uint8_t> whole;
    int width = 0, height = 0;
    {
      auto device = doc->RenderPageForDevice(c.index, c.dpi);
      ASSERT_TRUE(device.ok()) << device.error().Message();
      whole.assign(device->Pixels(), device->Pixels() + device->Size());
      width = device->Width();
      height = device->Height();
    }
    auto bands = doc->OpenBands(c.index, c.dpi);
    ASSERT_TRUE(bands.ok()) << bands.error().Message();
    ASSERT_EQ((*bands)->Width(), width);
    ASSERT_EQ((*bands)->Height(), height);
    EXPECT_EQ((*bands)->DPI(), c.dpi);
    std::vector<uint8_t> composed;
    int count = 0;
    for (int top = 0; top < height; top += c.bandRows, ++count) {
      const int rows = std::min(c.bandRows, height - top);
      auto band = (*bands)->Render(top, rows);
      ASSERT_TRUE(band.ok()) << band.error().Message();
      ASSERT_EQ(band->Width, width);
      ASSERT_EQ(band->Height, rows);
      composed.insert(composed.end(), band->Pixels, band->Pixels + band->Size());
    }
    EXPECT_GT(count, 1);
    ASSERT_EQ(composed.size(), whole.size());
    size_t same = 0;
    while (same < whole.size() && composed[same] == whole[same]) ++same;
    EXPECT_EQ(same, whole.size()) << "first difference at row " << same / (width * 4ul)
                                  << ", column " << same % (width * 4ul) / 4;
  }
}

// A page beyond the pixel limit is drawn coarser, as for RenderPageForDevice;
// rows outside the page are refused; and a document lost to a fault loses
// its bands without harm.
TEST(PageBandsTest, LimitsRowsAndFaults) {
  auto limited = Renderer::New(RendererLimits{.maxPagePixels = 25'000'000});
  ASSERT_TRUE(limited.ok()) << limited.error().Message();
  Renderer& r = **limited;
  auto huge = open(r, MakePdf({TestPage{.mediaBox = "0 0 14400 14400"}}));
  ASSERT_TRUE(huge);
  auto bands = huge->OpenBands(0, 600);
  ASSERT_TRUE(bands.ok()) << bands.error().Message();
  EXPECT_EQ((*bands)->DPI(), 25);
  EXPECT_EQ((*bands)->Width(), 5000);
  EXPECT_EQ((*bands)->Height(), 5000);
  auto last = (*bands)->Render(4997, 3);
  ASSERT_TRUE(last.ok()) << last.error().Message();
  EXPECT_EQ(last->Size(), size_t{5000} * 4 * 3);
  auto past = (*bands)->Render(4998, 3);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().Message(),
            "render page 0 at 25 dpi: rows 4998 to 5001 are not on the page (5000 rows)");
  EXPECT_FALSE((*bands)->Render(0, 0).ok());

  ASSERT_TRUE(RendererTestPeer::Fault(r));
  auto lost = (*bands)->Render(0, 10);
  ASSERT_FALSE(lost.ok());
  EXPECT_NE(lost.error().As<DocumentLost>(), nullptr) << lost.error().Message();
  bands->reset();
  huge->Close();
  // The renderer carries on with a fresh instance.
  auto again = open(r, twoSquares());
  ASSERT_TRUE(again);
  auto fresh = again->OpenBands(0, 72);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_TRUE((*fresh)->Render(0, 792).ok());
}

}  // namespace
}  // namespace qb::pdfrender
