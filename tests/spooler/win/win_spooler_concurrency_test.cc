// WinSpooler and realWinspool called from several tasks at once (job tasks
// and the inventory task): each operation has its own printer handle, device
// context and buffers. Run under ThreadSanitizer (label "concurrency").
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include "base/file.h"
#include "pdfrender/pdf_builder.h"
#include "spooler/win/win_spooler.h"
#include "support/temp_dir.h"
#include "support/win32_api_fake.h"

namespace qb::spooler::win {
namespace {

// Runs many threads against a single spooler and checks, once they are joined, that their work did
// not mix. The first test lets raw submissions, GDI submissions and printer listings overlap on
// one fake, then counts handles and jobs and checks that the fake's counters balance. The second
// holds the renderer's start open so that PDF submissions pile up behind it, then checks the blits
// of the printed jobs. Results go into vectors sized beforehand, one element per submitting
// thread, so those writes need no lock.
TEST(WinSpoolerConcurrencyTest, JobsAndInventoryShareNoHandle) {
  auto api = std::make_shared<qb::testing::FakeWinApi>();
  for (const char* name : {"P", "Q"}) {
    qb::testing::FakePrinter p;
    p.name = name;
    p.paperNames = {"A4", "Letter"};
    api->AddPrinter(p);
  }
  auto s = newWinSpoolerOver(api, base::Logger::New([](std::string_view) {}));
  ASSERT_TRUE(s.ok());
  std::shared_ptr<WinSpooler> spooler = *s;
  auto ctx = base::Context::Background();
  qb::testing::TempDir tmp;

  constexpr int kJobs = 8;
  std::vector<std::string> handles(kJobs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i) {
    std::string path = tmp.Join("job-" + std::to_string(i));
    ASSERT_FALSE(base::WriteFile(path, "doc" + std::to_string(i), 0600));
    // Takes i and path by value: both belong to one turn of the loop, which moves on while the
    // thread runs. What is taken by reference lives until after the join below.
    threads.emplace_back([&, i, path] {
      SubmitRequest req{i % 2 ? "P" : "Q", "", 2, "raw", std::nullopt, path};
      auto h = spooler->Submit(ctx, req);
      if (!h.ok()) return;
      handles[i] = *h;
      for (int k = 0; k < 5; ++k) (void)spooler->Status(ctx, *h);
    });
    threads.emplace_back([&, i] {
      gdiOptions o;
      o.Copies = 2;
      o.Paper = "a4";
      (void)spooler->ws().SubmitGDI(ctx, i % 2 ? "P" : "Q", "T", o, 2, [](int, int) {
        gdiPage p;
        p.Width = p.Height = 8;
        p.BGRA.assign(8 * 8 * 4, '\0');
        return base::Result<gdiPage>(std::move(p));
      });
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 5; ++k) {
      auto list = spooler->ListPrinters(ctx);
      EXPECT_TRUE(list.ok());
    }
  });
  for (auto& t : threads) t.join();

  // A Submit that failed leaves its element empty, so it shows up here as an empty handle. Eight
  // raw jobs and eight GDI jobs make the 16 expected on the fake.
  std::set<std::string> distinct(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kJobs));
  EXPECT_FALSE(distinct.count(""));
  EXPECT_EQ(api->Jobs().size(), static_cast<size_t>(2 * kJobs));
  EXPECT_TRUE(api->Counters().balanced());
}

// PDF jobs arriving together start the renderer once: the others wait for
// that start, then all render through the one renderer, page by page.
TEST(WinSpoolerConcurrencyTest, PdfJobsStartTheRendererOnceAndAllPrint) {
  auto api = std::make_shared<qb::testing::FakeWinApi>();
  qb::testing::FakePrinter p;
  p.name = "P";
  p.dpi = 72;
  api->AddPrinter(p);
  std::atomic<int> starts{0};
  auto log = base::Logger::New([](std::string_view) {});
  // The factory counts its calls through a reference; starts is declared before the spooler and so
  // outlives it.
  WinSpooler spooler(std::make_shared<realWinspool>(api, log), log, [&] {
    ++starts;
    // Long enough for the other jobs to arrive while the start runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return pdfrender::Renderer::New();
  });
  qb::testing::TempDir tmp;
  using pdfrender::testing::TestPage;
  std::string path = tmp.Join("job.pdf");
  ASSERT_FALSE(base::WriteFile(
      path,
      pdfrender::testing::MakePdf({TestPage{.content = "1 0 0 rg 0 396 306 396 re f"}, TestPage{},
                                   TestPage{.mediaBox = "0 0 100 100"}}),
      0600));
  std::string bad = tmp.Join("bad.pdf");
  ASSERT_FALSE(base::WriteFile(bad, "%PDF-1.7\nnot really", 0600));

  constexpr int kJobs = 6;
  std::vector<base::Result<std::string>> results(kJobs, base::Error::New("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i) {
    threads.emplace_back([&, i] {
      SubmitRequest req{"P", "T", 1, "pdf", std::nullopt, i == 3 ? bad : path};
      results[i] = spooler.Submit(base::Context::Background(), req);
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(starts.load(), 1);
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(results[i].ok(), i != 3) << i << ": " << results[i].error().Message();
  }
  auto jobs = api->Jobs();
  ASSERT_EQ(jobs.size(), static_cast<size_t>(kJobs - 1));
  // At 72 dpi a point is a pixel, so the third page, 100 points wide, gives a source 100 wide. The
  // red rectangle fills the top left quarter in PDF's bottom-up coordinates, so a page rendered
  // upside down would fail on its first pixel.
  for (const auto& j : jobs) {
    ASSERT_EQ(j.blits.size(), 3u);
    EXPECT_EQ(j.blits[0].srcW, 612);
    EXPECT_EQ(j.blits[0].firstPixel, std::string("\0\0\xff\xff", 4));  // red, BGRA
    EXPECT_EQ(j.blits[2].srcW, 100);
  }
  EXPECT_TRUE(api->Counters().balanced());
}

}  // namespace
}  // namespace qb::spooler::win
