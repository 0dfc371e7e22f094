// pdfrender_bench <pdf> <dpi> [rounds] [bands|whole]
//
// Each round opens the PDF and renders every page as the print path does, in
// the packed BGRA rows the GDI page printer takes, left in PDFium's memory
// where the printer's device context reads them, then closes the document:
// band by band (bands of kGdiBandBytes, PageBands), or with "whole" each page
// at once (RenderPageForDevice, as the print path did before bands);
// one renderer serves all rounds, as in the agent. Prints one JSON line: the
// renderer's start; the first round (cold: PDFium's memory grows to the page
// size and is zeroed as it grows) and the fastest later round (warm: a
// long-running agent printing its next document), each as wall and CPU time;
// the mean page time of the fastest round; and the process's peak resident
// memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/file.h"
#include "pdfrender/renderer.h"
#include "spooler/win/winspool.h"

namespace {

using Clock = std::chrono::steady_clock;

int fail(const std::string& what) {
  std::fprintf(stderr, "pdfrender_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: pdfrender_bench <pdf> <dpi> [rounds] [bands|whole]");
  const int dpi = std::atoi(argv[2]);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  const bool whole = argc > 4 && std::strcmp(argv[4], "whole") == 0;
  if (argc > 4 && !whole && std::strcmp(argv[4], "bands") != 0) return fail("mode: bands or whole");
  auto bytes = qb::base::ReadFile(argv[1]);
  if (!bytes.ok()) return fail(bytes.error().Message());
  const auto startAt = Clock::now();
  auto renderer = qb::pdfrender::Renderer::New();
  if (!renderer.ok()) return fail(renderer.error().Message());
  const double startMs = std::chrono::duration<double, std::milli>(Clock::now() - startAt).count();

  auto cpuMs = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  };
  double best = 1e300, first = 0, firstCpu = 0, warm = 1e300, warmCpu = 1e300;
  int pages = 0;
  for (int round = 0; round < rounds; round++) {
    auto start = Clock::now();
    const double cpuStart = cpuMs();
    auto doc = (*renderer)->Open(*bytes);
    if (!doc.ok()) return fail(doc.error().Message());
    pages = (*doc)->PageCount();
    uint64_t checksum = 0;
    for (int i = 0; i < pages; i++) {
      // A device context reads the whole page; one byte a row stands in.
      if (whole) {
        auto page = (*doc)->RenderPageForDevice(i, dpi);
        if (!page.ok()) return fail(page.error().Message());
        for (int y = 0; y < page->Height(); y++) checksum += page->Pixels()[y * page->Width() * 4];
        continue;
      }
      auto bands = (*doc)->OpenBands(i, dpi);
      if (!bands.ok()) return fail(bands.error().Message());
      const int width = (*bands)->Width(), height = (*bands)->Height();
      const int rows = qb::spooler::win::gdiBandRows(width);
      for (int top = 0; top < height; top += rows) {
        auto band = (*bands)->Render(top, std::min(rows, height - top));
        if (!band.ok()) return fail(band.error().Message());
        for (int y = 0; y < band->Height; y++) checksum += band->Pixels[y * size_t{4} * width];
      }
    }
    if (checksum == 1) std::fputc(' ', stderr);
    (*doc)->Close();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double cpu = cpuMs() - cpuStart;
    best = std::min(best, wall);
    if (round == 0) {
      first = wall;
      firstCpu = cpu;
    } else {
      warm = std::min(warm, wall);
      warmCpu = std::min(warmCpu, cpu);
    }
  }
  if (rounds == 1) warm = warmCpu = 0;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "{\"pages\": %d, \"dpi\": %d, \"start_ms\": %.1f, \"cold_ms\": %.1f, \"cold_cpu_ms\": %.1f, "
      "\"warm_ms\": %.1f, \"warm_cpu_ms\": %.1f, \"doc_ms\": %.1f, \"page_ms\": %.1f, "
      "\"peak_rss_mb\": %.1f}\n",
      pages, dpi, startMs, first, firstCpu, warm, warmCpu, best, pages > 0 ? best / pages : 0.0,
      usage.ru_maxrss / 1024.0);
  return 0;
}
