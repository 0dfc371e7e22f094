// The Windows binding against a real spooler: Wine's winspool.drv and gdi32
// over the private CUPS server that scripts/cups-session.sh starts (see
// scripts/test.sh). CUPS prints to a loopback sink that writes every job to a
// file, so the tests check what actually reached the printer.
//
// What Wine cannot show (its spooler hands a job to CUPS at EndDoc and then
// forgets it: GetJobW works only while the document is open, SetJobW cannot
// delete a job that reached CUPS, printer status is always 0) is covered by
// the fake in real_winspool_test.cc and win_spooler_test.cc.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/file.h"
#include "pdfrender/pdf_builder.h"
#include "spooler/win/pdf_print.h"
#include "spooler/win/win32_api.h"
#include "spooler/win/win_spooler.h"
#include "spooler/win/winspool.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::spooler::win {
namespace {

namespace fs = std::filesystem;

struct CupsSession {
  std::string sink;  // the sink folder as a Windows path
  std::string rawQueue, psQueue;
};

// The session's settings, or nothing when the tests run without one.
std::optional<CupsSession> session() {
  auto sink = base::Getenv("QB_CUPS_SINK");
  auto raw = base::Getenv("QB_CUPS_RAW_QUEUE");
  auto ps = base::Getenv("QB_CUPS_PS_QUEUE");
  if (!sink || !raw || !ps || sink->empty()) return std::nullopt;
  // A Unix path as Wine sees it: the root is drive Z:.
  std::string win = "Z:" + *sink;
  std::replace(win.begin(), win.end(), '/', '\\');
  return CupsSession{win, *raw, *ps};
}

// Skipped without a private CUPS session, unless the test command demands
// every prerequisite (QB_REQUIRE_PREREQUISITES=1): there a missing session
// fails, so the printing tests cannot vanish from CI unnoticed.
bool prerequisitesRequired() {
  auto v = base::Getenv("QB_REQUIRE_PREREQUISITES");
  return v && *v == "1";
}

#define REQUIRE_SESSION()                                                      \
  auto s = session();                                                          \
  if (!s && prerequisitesRequired())                                           \
    FAIL() << "no private CUPS session (scripts/cups-session.sh), and "        \
              "QB_REQUIRE_PREREQUISITES is set";                               \
  if (!s) GTEST_SKIP() << "no private CUPS session (scripts/cups-session.sh)"; \
  do {                                                                         \
  } while (0)

std::string nonce() {
  std::random_device rd;
  return std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
         std::to_string(rd());
}

// Waits up to `limit` for a job file in `folder` for which `match` holds.
std::optional<std::string> waitForJob(const std::string& folder,
                                      const std::function<bool(const std::string&)>& match,
                                      std::chrono::seconds limit = std::chrono::seconds(90)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::u8path(folder), ec)) {
      if (e.path().extension() != ".bin") continue;
      std::u8string u8 = e.path().u8string();
      auto data = base::ReadFile(std::string(u8.begin(), u8.end()));
      if (data.ok() && match(*data)) return *data;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return std::nullopt;
}

base::LoggerPtr quietLogger() {
  return base::Logger::New([](std::string_view) {});
}

// Submits `req`; the handle must name its queue and a spooler job. Empty when
// the submission failed (the failure is recorded).
std::string submitChecked(Spooler& spooler, const SubmitRequest& req) {
  auto handle = spooler.Submit(base::Context::Background(), req);
  if (!handle.ok()) {
    ADD_FAILURE() << handle.error().Message();
    return "";
  }
  auto parts = parseWinHandle(*handle);
  EXPECT_TRUE(parts.ok());
  if (parts.ok()) {
    EXPECT_EQ(parts->Printer, req.PrinterSystemName);
    EXPECT_GT(parts->JobID, 0u);
  }
  return *handle;
}

// The binding loads winspool.drv only when asked, from the system directory
// (nothing imports it statically), and gdi32.dll only on the first GDI call.
TEST(WinspoolBindingTest, LoadsWinspoolFromTheSystemDirectoryOnDemand) {
  EXPECT_EQ(GetModuleHandleW(L"winspool.drv"), nullptr);
  auto ws = NewWinSpooler(quietLogger());
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  HMODULE m = GetModuleHandleW(L"winspool.drv");
  ASSERT_NE(m, nullptr);
  wchar_t path[MAX_PATH] = {0}, sys[MAX_PATH] = {0};
  ASSERT_GT(GetModuleFileNameW(m, path, MAX_PATH), 0u);
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(_wcsnicmp(path, sys, n), 0);
  // A call through the table works, and fails for a printer that is not
  // there with the code WinSpooler takes for a deleted printer.
  auto st = (*ws)->ws().JobStatus(base::Context::Background(), "qb-binding-no-such-printer", 1);
  ASSERT_FALSE(st.ok());
  ASSERT_NE(st.error().As<base::WinErrorDetail>(), nullptr) << st.error().Message();
  EXPECT_EQ(st.error().As<base::WinErrorDetail>()->code, kErrorInvalidPrinterName)
      << st.error().Message();
}

TEST(WineSpoolerTest, EnumPrintersListsTheCupsQueues) {
  REQUIRE_SESSION();
  auto ws = NewWinSpooler(quietLogger());
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  auto list = (*ws)->ws().EnumPrinters(base::Context::Background());
  ASSERT_TRUE(list.ok()) << list.error().Message();
  bool raw = false, ps = false;
  for (const winPrinter& p : *list) {
    if (p.Name == s->rawQueue) {
      raw = true;
      EXPECT_EQ(p.Port, "CUPS:" + s->rawQueue);
    }
    if (p.Name == s->psQueue) ps = true;
  }
  EXPECT_TRUE(raw && ps) << "queues missing from " << list->size() << " printers";

  auto printers = (*ws)->ListPrinters(base::Context::Background());
  ASSERT_TRUE(printers.ok()) << printers.error().Message();
  for (const DiscoveredPrinter& p : *printers) {
    if (p.SystemName == s->psQueue) {
      EXPECT_EQ(p.State, "online");
    }
  }
}

TEST(WineSpoolerTest, DeviceCapabilitiesReturnsAFilledRecord) {
  REQUIRE_SESSION();
  auto ws = NewWinSpooler(quietLogger());
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  auto caps =
      (*ws)->ws().DeviceCapabilities(base::Context::Background(), s->psQueue, "CUPS:" + s->psQueue);
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  EXPECT_FALSE(caps->PaperNames.empty());
  EXPECT_EQ(caps->PaperSizes.size(), caps->PaperNames.size());
  // Wine's PostScript driver answers DC_ENUMRESOLUTIONS with 0 for a PPD
  // without resolution choices (the generic one), so resolutions may be empty.
  EXPECT_FALSE(caps->Bins.empty());
  EXPECT_GT(caps->MaxCopies, 1);
  EXPECT_TRUE(caps->Color);
  EXPECT_TRUE(caps->Duplex);
  EXPECT_NE(std::find(caps->PaperNames.begin(), caps->PaperNames.end(), "A4"),
            caps->PaperNames.end());
  for (const auto& [w, h] : caps->PaperSizes) {
    EXPECT_GT(w, 0);
    EXPECT_GT(h, 0);
  }
  base::Json m = winCapabilities(*caps);
  EXPECT_TRUE(m.contains("papers"));
  EXPECT_TRUE(m.contains("trays"));
}

TEST(WineSpoolerTest, RawCopiesArriveByteExactThreeTimes) {
  REQUIRE_SESSION();
  auto ws = NewWinSpooler(quietLogger());
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  // Every byte value, a unique marker, and a size above one write.
  std::string doc = "QBRAW-" + nonce() + "\n";
  for (int i = 0; i < 70000; ++i) doc.push_back(static_cast<char>(i * 7 % 256));
  qb::testing::TempDir tmp;
  std::string path = tmp.Join("payload.bin");
  ASSERT_FALSE(base::WriteFile(path, doc, 0600));
  SubmitRequest req;
  req.PrinterSystemName = s->rawQueue;
  req.Title = "raw copies";
  req.Copies = 3;
  req.Format = "raw";
  req.Path = path;
  std::string handle = submitChecked(**ws, req);
  ASSERT_FALSE(handle.empty());

  std::string marker = doc.substr(0, doc.find('\n'));
  auto got = waitForJob(s->sink + "\\raw",
                        [&](const std::string& d) { return d.find(marker) != std::string::npos; });
  ASSERT_TRUE(got) << "no job with " << marker << " in " << s->sink;
  EXPECT_EQ(got->size(), doc.size() * 3);
  EXPECT_TRUE(*got == doc + doc + doc);

  // Wine forgets a job once it went to CUPS: the spooler no longer knows it.
  auto st = (*ws)->Status(base::Context::Background(), handle);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*st, SpoolStatus::kDone);
}

// A PostScript job titled `title` reaches the PostScript queue's sink with
// `pages` pages.
void expectPostScriptJob(const CupsSession& s, const std::string& title, size_t pages) {
  auto got = waitForJob(s.sink + "\\ps",
                        [&](const std::string& d) { return d.find(title) != std::string::npos; });
  ASSERT_TRUE(got) << "no PostScript job titled " << title << " in " << s.sink;
  EXPECT_EQ(got->rfind("%!PS", 0), 0u);
  size_t found = 0;
  for (size_t at = got->find("%%Page:"); at != std::string::npos;
       at = got->find("%%Page:", at + 1)) {
    ++found;
  }
  EXPECT_EQ(found, pages);
}

TEST(WineSpoolerTest, SubmitGDIPrintsTwoPagesThatReachCups) {
  REQUIRE_SESSION();
  auto ws = NewWinSpooler(quietLogger());
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  std::string title = "qbagent-gdi-" + nonce();
  std::vector<int> dpis;
  gdiOptions opts;
  opts.Copies = 1;
  opts.Paper = "a4";
  opts.Color = false;
  auto job = (*ws)->ws().SubmitGDI(
      base::Context::Background(), s->psQueue, title, opts, 2, [&](int i, int dpi) {
        dpis.push_back(dpi);
        // A small page with a block: black on the first
        // (the page goes as 1 bit a pixel), grey on the
        // second (8-bit grey, the job is monochrome).
        gdiPage p;
        p.Width = 200;
        p.Height = 280;
        p.BGRA.assign(size_t(p.Width) * p.Height * 4, '\xff');
        for (int y = 20 + 40 * i; y < 60 + 40 * i; ++y) {
          for (int x = 20; x < 180; ++x) {
            size_t o = (size_t(y) * p.Width + x) * 4;
            p.BGRA[o] = p.BGRA[o + 1] = p.BGRA[o + 2] = i == 0 ? 0 : 0x80;
          }
        }
        return base::Result<gdiPage>(std::move(p));
      });
  ASSERT_TRUE(job.ok()) << job.error().Message();
  EXPECT_GT(*job, 0u);
  ASSERT_EQ(dpis.size(), 2u);
  EXPECT_GT(dpis[0], 0);

  expectPostScriptJob(*s, title, 2);
}

// The value of `key` in a log line ("dpi=300 " gives "300"), or "".
std::string logValue(const std::string& line, const std::string& key) {
  size_t at = line.find(" " + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return line.substr(at, line.find(' ', at) - at);
}

TEST(WineSpoolerTest, PdfJobIsRenderedAndReachesCupsAsPostScript) {
  REQUIRE_SESSION();
  qb::testing::LogCapture log;
  auto ws = NewWinSpooler(log.Logger());
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  using pdfrender::testing::TestPage;
  // Two A6 pages: a dark band on the first, a transparent (blended) square on
  // the second.
  const std::string a6 = "0 0 298 420";
  std::string pdf = pdfrender::testing::MakePdf(
      {TestPage{.mediaBox = a6, .content = "0.1 0.1 0.1 rg 20 300 258 60 re f"},
       TestPage{.mediaBox = a6,
                .content = "/M gs 0 0.5 1 rg 50 50 100 100 re f",
                .resources = "<< /ExtGState << /M << /BM /Multiply >> >> >>"}});
  qb::testing::TempDir tmp;
  std::string path = tmp.Join("job.pdf");
  ASSERT_FALSE(base::WriteFile(path, pdf, 0600));
  std::string title = "qbagent-pdf-" + nonce();
  SubmitRequest req;
  req.PrinterSystemName = s->psQueue;
  req.Title = title;
  req.Copies = 1;
  req.Format = "pdf";
  req.Options = *base::ParseJSON(R"({"paper":"A4","color":false})");
  req.Path = path;
  std::string handle = submitChecked(**ws, req);
  ASSERT_FALSE(handle.empty());

  // Pages are rendered at the device context's resolution, by the rule.
  auto ready = log.Matching("msg=\"gdi: DC ready\"");
  ASSERT_EQ(ready.size(), 1u);
  const int deviceDPI = std::atoi(logValue(ready[0], "dpi").c_str());
  auto rendered = log.Matching("msg=\"pdf path: page rendered\"");
  ASSERT_EQ(rendered.size(), 2u);
  const int dpi = pageRenderDPI(deviceDPI);
  EXPECT_EQ(logValue(rendered[0], "dpi"), std::to_string(dpi));
  // 298 x 420 points, rounded up.
  EXPECT_EQ(logValue(rendered[0], "px"),
            std::to_string((298 * dpi + 71) / 72) + "x" + std::to_string((420 * dpi + 71) / 72));
  EXPECT_EQ(log.Matching("msg=\"pdf path: spooled\"").size(), 1u);

  expectPostScriptJob(*s, title, 2);
}

// A job of a printer the spooler does not have, and does not list, went with
// its printer; a printer it lists is there.
TEST(WineSpoolerTest, AJobOfAPrinterThatIsNotThereIsRemoved) {
  REQUIRE_SESSION();
  auto ws = NewWinSpooler(quietLogger());
  ASSERT_TRUE(ws.ok()) << ws.error().Message();
  auto ctx = base::Context::Background();
  auto open = (*ws)->ws().JobStatus(ctx, "qb-no-such-queue", 5);
  ASSERT_FALSE(open.ok());
  EXPECT_EQ(open.error().Message().rfind("OpenPrinter \"qb-no-such-queue\": ", 0), 0u)
      << open.error().Message();
  ASSERT_NE(open.error().As<base::WinErrorDetail>(), nullptr);
  EXPECT_EQ(open.error().As<base::WinErrorDetail>()->code, kErrorInvalidPrinterName);

  auto st = (*ws)->Status(ctx, "5:qb-no-such-queue");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(*st, SpoolStatus::kRemoved);
  auto sweep = (*ws)->Statuses(ctx, {"5:qb-no-such-queue", "6:" + s->rawQueue});
  ASSERT_EQ(sweep.size(), 2u);
  ASSERT_TRUE(sweep[0].ok()) << sweep[0].error().Message();
  EXPECT_EQ(*sweep[0], SpoolStatus::kRemoved);
  ASSERT_TRUE(sweep[1].ok()) << sweep[1].error().Message();
  EXPECT_EQ(*sweep[1], SpoolStatus::kDone);  // no such job: Wine keeps none
}

}  // namespace
}  // namespace qb::spooler::win
