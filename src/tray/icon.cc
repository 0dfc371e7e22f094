/*
 * Draws the icons by setting whole pixels on a canvas, then passes them on as pixels, PNG data or
 * an ICO container. Shapes overwrite what lies beneath them, so the drawing order decides what is
 * visible. Coordinates belong to a 32-unit layout that Scaled converts to the wanted side. The
 * colour tray icons reach the tray as canvases through trayIcons and setTrayIcon; the templates go
 * through encodePNG.
 */
#include "tray/icon.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tray/tray.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

namespace qb::tray {

// trayIcons draws one canvas per entry. A state without an entry would make the at() in
// setTrayIcon throw.
const std::map<iconState, Rgba> dotColors = {
    {iconDisconnected, {158, 158, 158, 255}},
    {iconConnected, {67, 160, 71, 255}},
    {iconPrinting, {66, 165, 245, 255}},
};

namespace {

// The drawing is laid out on a 32-pixel canvas; other sides scale it. At 32
// the factor is exactly 1, so the tray icons use the coordinates as written.
struct Scaled {
  // Pixels per layout unit, side / 32: 0.5 for a side of 16.
  double k;
  double operator()(double v) const { return v * k; }
};

// Fractions are cut off by fillBox. At 32 pixels the three parts fill rows 4 to 11, 14 to 20 and
// 23 to 26, and the two-row gaps between them keep the parts apart. At 16 pixels each gap is one
// row.
void drawPrinter(Canvas& c, Rgba colour, Scaled s) {
  fillBox(c, colour, s(9.6), s(4.48), s(22.4), s(12.16));     // sheet going in
  fillBox(c, colour, s(4.48), s(14.08), s(27.52), s(21.12));  // printer body
  fillBox(c, colour, s(9.6), s(23.04), s(22.4), s(27.52));    // sheet coming out
}

// Lowest byte first, as ICO files need: 256 in two bytes becomes 00 01.
void appendLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Callback for the PNG encoder; ctx is the string that encodePNG passes in. It appends, so output
// arriving in several pieces stays whole.
void appendPNG(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

}  // namespace

double clampF(double v, double low, double high) {
  if (low > v) return low;
  if (v > high) return high;
  return v;
}

void fillBox(Canvas& c, Rgba colour, double x0, double y0, double x1, double y1) {
  for (int y = static_cast<int>(y0); y < static_cast<int>(y1) && y < c.size; ++y) {
    for (int x = static_cast<int>(x0); x < static_cast<int>(x1) && x < c.size; ++x) {
      c.set(x, y, colour);
    }
  }
}

void fillRound(Canvas& c, Rgba colour, double x0, double y0, double x1, double y1, double r) {
  for (int y = static_cast<int>(y0); y < static_cast<int>(y1) && y < c.size; ++y) {
    for (int x = static_cast<int>(x0); x < static_cast<int>(x1) && x < c.size; ++x) {
      double px = x + 0.5, py = y + 0.5;
      // The nearest point of the box shrunk by r. Along straight edges only one axis differs, so
      // the pixel is set; in a corner both count. With r = 5.76 at the origin, pixel (0, 0) is
      // 5.26 off on both axes, and 55.3 exceeds 33.2, so it stays unset.
      double cx = clampF(px, x0 + r, x1 - r);
      double cy = clampF(py, y0 + r, y1 - r);
      double dx = px - cx, dy = py - cy;
      if (r * r >= dx * dx + dy * dy) c.set(x, y, colour);
    }
  }
}

Canvas markCanvas(Rgba dot, int side) {
  Canvas c(side);
  Scaled s{side / 32.0};
  fillRound(c, kBackground, 0, 0, s(32), s(32), s(5.76));
  drawPrinter(c, kWhite, s);
  // The radius is half the box's width (15.36 / 2), which makes a full circle. The dot shares its
  // centre at 24.32, leaving a white ring 1.92 units wide.
  fillRound(c, kWhite, s(16.64), s(16.64), s(32), s(32), s(7.68));     // ring
  fillRound(c, dot, s(18.56), s(18.56), s(30.08), s(30.08), s(5.76));  // status dot
  return c;
}

Canvas templateCanvas(Rgba colour, bool withDot) {
  Canvas c(32);
  drawPrinter(c, colour, Scaled{1});
  if (withDot) {
    // Writing transparent pixels erases this part of the printer, because fillRound replaces
    // instead of blending. The dot must come after it.
    fillRound(c, kClear, 16.64, 16.64, 32, 32, 7.68);
    fillRound(c, kTemplateBlack, 18.56, 18.56, 30.08, 30.08, 5.76);
  }
  return c;
}

Canvas appCanvas(int side) {
  Canvas c(side);
  Scaled s{side / 32.0};
  fillRound(c, kBackground, 0, 0, s(32), s(32), s(5.76));
  drawPrinter(c, kWhite, s);
  return c;
}

std::string encodePNG(const Canvas& c) {
  std::string out;
  // The last argument is the bytes per row: 128 for a side of 32, as rows are stored without
  // padding.
  if (!stbi_write_png_to_func(appendPNG, &out, c.size, c.size, 4, c.pix.data(), c.size * 4)) {
    std::fputs("qbagent: PNG encoding of an icon failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string drawMark(Rgba dot) {
  return encodePNG(markCanvas(dot));
}

std::string drawTemplate(Rgba colour, bool withDot) {
  return encodePNG(templateCanvas(colour, withDot));
}

std::string icoFile(const std::vector<std::pair<int, std::string>>& images) {
  std::string out;
  appendLE(out, 0, 2);  // reserved
  appendLE(out, 1, 2);  // icon
  appendLE(out, static_cast<uint32_t>(images.size()), 2);
  // Image data starts after the 6-byte header and one 16-byte entry per image: at 134 for eight
  // images.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (const auto& [side, png] : images) {
    // A side of 256 is written as 0.
    out.push_back(static_cast<char>(side >= 256 ? 0 : side));
    out.push_back(static_cast<char>(side >= 256 ? 0 : side));
    out.push_back(0);      // palette colours
    out.push_back(0);      // reserved
    appendLE(out, 1, 2);   // planes
    appendLE(out, 32, 2);  // bits per pixel
    appendLE(out, static_cast<uint32_t>(png.size()), 4);
    appendLE(out, offset, 4);
    // The next image starts where this one ends, so the data below must follow in the same order
    // as the entries.
    offset += static_cast<uint32_t>(png.size());
  }
  for (const auto& image : images) out += image.second;
  return out;
}

const std::map<iconState, Canvas>& trayIcons() {
  // A function-local static is initialised once even when first requested by
  // several threads together; they all wait for the one drawing.
  static const std::map<iconState, Canvas> icons = [] {
    std::map<iconState, Canvas> m;
    for (const auto& [state, dot] : dotColors) m.emplace(state, markCanvas(dot));
    return m;
  }();
  return icons;
}

const std::map<iconState, std::string>& templateIcons() {
  // Templates have no colour to tell states apart, so disconnected is drawn at about 35% opacity
  // (89 of 255) and printing adds the dot.
  static const std::map<iconState, std::string> icons = {
      {iconDisconnected, drawTemplate(kTemplateFaded, false)},
      {iconConnected, drawTemplate(kTemplateBlack, false)},
      {iconPrinting, drawTemplate(kTemplateBlack, true)},
  };
  return icons;
}

void setTrayIcon(Tray& tray, iconState state) {
  tray.SetIcon(trayIcons().at(state));
}

}  // namespace qb::tray
