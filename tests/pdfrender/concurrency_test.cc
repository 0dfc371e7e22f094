// Several print jobs share the process's one renderer: their opens, renders
// and closes interleave under its lock, and pages drawn for a device are read
// where they lie while others draw. Runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pdfrender/pdf_builder.h"
#include "pdfrender/renderer.h"
#include "pdfrender/renderer_test_peer.h"

namespace qb::pdfrender {
namespace {

using testing::MakePdf;
using testing::TestPage;

// Three pages, each with its square in another place and colour; the last
// also has a blend mode and a broken JPEG, which PDFium's JPEG decoder leaves
// by longjmp.
std::string threePages() {
  std::string jpeg = std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(200, 'x');
  return MakePdf(
      {TestPage{.content = "1 0 0 rg 72 648 72 72 re f"},
       TestPage{.content = "0 0.5 0 rg 270 360 72 72 re f"},
       TestPage{.content = "q 300 0 0 300 50 400 cm /I Do Q 0 0 1 rg 468 72 72 72 re f "
                           "/G gs 1 1 0 rg 0 0 100 100 re f",
                .resources = "<< /ExtGState << /G << /BM /Multiply >> >> "
                             "/XObject << /I 9 0 R >> >>"}},
      {testing::StreamObject("/Type /XObject /Subtype /Image /Width 16 /Height 16 "
                             "/ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode",
                             jpeg)});
}

TEST(RendererConcurrencyTest, JobsOnSeveralThreadsGetTheirOwnPages) {
  auto renderer = Renderer::New();
  ASSERT_TRUE(renderer.ok()) << renderer.error().Message();
  Renderer& r = **renderer;
  const std::string pdf = threePages();
  constexpr int kDpi = 36;

  std::vector<std::vector<uint8_t>> want, wantDevice;
  {
    auto doc = r.Open(pdf);
    ASSERT_TRUE(doc.ok());
    for (int i = 0; i < 3; i++) {
      auto img = (*doc)->RenderPageForPrint(i, kDpi);
      ASSERT_TRUE(img.ok());
      want.emplace_back(img->Pixels(), img->Pixels() + img->Size());
      auto device = (*doc)->RenderPageForDevice(i, kDpi);
      ASSERT_TRUE(device.ok());
      wantDevice.emplace_back(device->Pixels(), device->Pixels() + device->Size());
    }
  }

  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; round++) {
        auto doc = r.Open(pdf);
        if (!doc.ok() || (*doc)->PageCount() != 3) {
          failures++;
          continue;
        }
        // Each thread walks the pages from another start.
        for (int k = 0; k < 3; k++) {
          int page = (t + k) % 3;
          if ((t + round + k) % 2 == 0) {
            // A device page is read where PDFium drew it while the other
            // threads open, draw and close: it must not change.
            auto device = (*doc)->RenderPageForDevice(page, kDpi);
            if (!device.ok()) {
              failures++;
              continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (device->Size() != wantDevice[page].size() ||
                std::memcmp(device->Pixels(), wantDevice[page].data(), device->Size()) != 0) {
              failures++;
            }
            continue;
          }
          auto img = (*doc)->RenderPageForPrint(page, kDpi);
          if (!img.ok() || img->Size() != want[page].size() ||
              std::memcmp(img->Pixels(), want[page].data(), img->Size()) != 0) {
            failures++;
          }
        }
        if (round % 2 == 0) (*doc)->Close();  // else the destructor closes it
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

// A device context reads a page where PDFium drew it, for as long as it
// takes, while other jobs draw larger pages (PDFium's memory grows) and while
// a fault makes the renderer start a fresh instance.
TEST(RendererConcurrencyTest, ADevicePageStaysAsDrawnWhileOtherJobsDrawAndFault) {
  auto renderer = Renderer::New();
  ASSERT_TRUE(renderer.ok()) << renderer.error().Message();
  Renderer& r = **renderer;
  const std::string pdf = threePages();
  auto doc = r.Open(pdf);
  ASSERT_TRUE(doc.ok());
  auto page = (*doc)->RenderPageForDevice(0, 36);
  ASSERT_TRUE(page.ok()) << page.error().Message();
  const std::vector<uint8_t> drawn(page->Pixels(), page->Pixels() + page->Size());

  std::thread other([&] {
    auto again = r.Open(pdf);
    ASSERT_TRUE(again.ok());
    auto large = (*again)->RenderPageForDevice(1, 600);
    EXPECT_TRUE(large.ok()) << large.error().Message();
  });
  other.join();
  EXPECT_EQ(0, std::memcmp(page->Pixels(), drawn.data(), drawn.size()));

  EXPECT_TRUE(RendererTestPeer::Fault(r));
  EXPECT_EQ(0, std::memcmp(page->Pixels(), drawn.data(), drawn.size()));
  { auto dropped = std::move(page).value(); }

  auto fresh = r.Open(pdf);
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  auto next = (*fresh)->RenderPageForDevice(0, 36);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(0, std::memcmp(next->Pixels(), drawn.data(), drawn.size()));
}

}  // namespace
}  // namespace qb::pdfrender
