// pdfrender_bench <pdf> <dpi> [rounds]
//
// Each round opens the PDF, renders every page for printing and turns each
// image into the packed BGRA rows the GDI page printer takes, then closes the
// document; one renderer serves all rounds, as in the agent. Prints one JSON
// line: the fastest round, the mean page time of that round, and the process's
// peak resident memory.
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

namespace {

using Clock = std::chrono::steady_clock;

// What the print path does with every page before drawing it: blue, green,
// red, 255 in packed rows. Word-wise, so the compiler vectorises it.
std::unique_ptr<uint8_t[]> toBGRA(const qb::pdfrender::RGBAImage& img) {
  const size_t width = static_cast<size_t>(img.Width());
  std::unique_ptr<uint8_t[]> out(new uint8_t[width * 4 * img.Height()]);
  for (int y = 0; y < img.Height(); y++) {
    const uint8_t* src = img.Pixels() + static_cast<size_t>(y) * img.Stride();
    uint8_t* dst = out.get() + width * 4 * y;
    for (size_t x = 0; x < width; x++) {
      uint32_t rgba;
      std::memcpy(&rgba, src + 4 * x, 4);  // little endian: R is the low byte
      uint32_t bgra = ((rgba & 0xFF) << 16) | (rgba & 0xFF00) | ((rgba >> 16) & 0xFF) | 0xFF000000u;
      std::memcpy(dst + 4 * x, &bgra, 4);
    }
  }
  return out;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "pdfrender_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return fail("usage: pdfrender_bench <pdf> <dpi> [rounds]");
  const int dpi = std::atoi(argv[2]);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  auto bytes = qb::base::ReadFile(argv[1]);
  if (!bytes.ok()) return fail(bytes.error().Message());
  auto renderer = qb::pdfrender::Renderer::New();
  if (!renderer.ok()) return fail(renderer.error().Message());

  double best = 1e300;
  int pages = 0;
  for (int round = 0; round < rounds; round++) {
    auto start = Clock::now();
    auto doc = (*renderer)->Open(*bytes);
    if (!doc.ok()) return fail(doc.error().Message());
    pages = (*doc)->PageCount();
    for (int i = 0; i < pages; i++) {
      auto img = (*doc)->RenderPageForPrint(i, dpi);
      if (!img.ok()) return fail(img.error().Message());
      auto bgra = toBGRA(*img);
    }
    (*doc)->Close();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "{\"pages\": %d, \"dpi\": %d, \"doc_ms\": %.1f, \"page_ms\": %.1f, \"peak_rss_mb\": %.1f}\n",
      pages, dpi, best, pages > 0 ? best / pages : 0.0, usage.ru_maxrss / 1024.0);
  return 0;
}
