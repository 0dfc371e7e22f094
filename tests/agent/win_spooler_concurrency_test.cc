// WinSpooler and realWinspool called from several tasks at once (job tasks
// and the inventory task): each operation has its own printer handle, device
// context and buffers. Run under ThreadSanitizer (label "concurrency").
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>

#include "agent/win_spooler.h"
#include "base/file.h"
#include "support/temp_dir.h"
#include "support/winspool_fake.h"

namespace qb::agent {
namespace {

// Eight raw submissions, eight GDI submissions and one listing task overlap on two printers.
// Handles that got mixed up would show as repeated or missing job handles, a wrong job count or
// unbalanced counters.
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
  // Sized before the threads start, so each one writes only its own element and the vector never
  // reallocates; no lock is needed.
  std::vector<std::string> handles(kJobs);
  std::vector<std::thread> threads;
  for (int i = 0; i < kJobs; ++i) {
    std::string path = tmp.Join("job-" + std::to_string(i));
    ASSERT_FALSE(base::WriteFile(path, "doc" + std::to_string(i), 0600));
    // `i` and `path` are copied because both change or end with the loop round while the thread is
    // still running.
    threads.emplace_back([&, i, path] {
      SubmitRequest req{i % 2 ? "P" : "Q", "", 2, "raw", std::nullopt, path};
      auto h = spooler->Submit(ctx, req);
      // Leaves the slot empty, which the check for an empty handle below turns into a failure.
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
        // Four bytes for each of the 8 by 8 pixels, 256 in all.
        p.BGRA.assign(8 * 8 * 4, '\0');
        return base::Result<gdiPage>(p);
      });
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < 5; ++k) {
      auto list = spooler->ListPrinters(ctx);
      EXPECT_TRUE(list.ok());
    }
  });
  // `handles` may be read only after every writer has been joined.
  for (auto& t : threads) t.join();

  std::set<std::string> distinct(handles.begin(), handles.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kJobs));
  EXPECT_FALSE(distinct.count(""));
  // One job for each raw and each GDI submission, 16 in all. The GDI results are dropped above, so
  // a failure there shows up here.
  EXPECT_EQ(api->Jobs().size(), static_cast<size_t>(2 * kJobs));
  EXPECT_TRUE(api->Counters().balanced());
}

}  // namespace
}  // namespace qb::agent
