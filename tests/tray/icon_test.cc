/*
 * Draws the icons in memory and compares them pixel by pixel with fixed counts and positions. The
 * count helpers tally exact colours, so a change of a single pixel in a shape shows up as a wrong
 * number. The encoded forms are tested against the canvases: decode turns a PNG back into RGBA
 * bytes to compare with pix, and the ICO must hold that same PNG after its header. The icon sets
 * are then compared with fresh drawings for each state.
 */
#include "tray/icon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb/stb_image.h>

namespace qb::tray {
namespace {

int count(const Canvas& c, Rgba colour) {
  int n = 0;
  for (int y = 0; y < c.size; ++y) {
    for (int x = 0; x < c.size; ++x) n += c.at(x, y) == colour;
  }
  return n;
}

// Looks at alpha alone, so together with count it shows whether pixels outside a shape are fully
// transparent or partly covered.
int countAlpha(const Canvas& c, uint8_t a) {
  int n = 0;
  for (int y = 0; y < c.size; ++y) {
    for (int x = 0; x < c.size; ++x) n += c.at(x, y).a == a;
  }
  return n;
}

// The PNG decoded back to pixels.
std::vector<uint8_t> decode(const std::string& png, int* w, int* h) {
  // The last argument asks for four channels whatever the file has; comp receives the number the
  // file itself stores, which is how missing alpha is noticed.
  int comp = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png.data()),
                                            static_cast<int>(png.size()), w, h, &comp, 4);
  EXPECT_NE(px, nullptr);
  EXPECT_EQ(comp, 4) << "the file must carry alpha";
  std::vector<uint8_t> out(px, px + (*w) * (*h) * 4);
  stbi_image_free(px);
  return out;
}

// Copies the bytes because the ICO fields at 14 and 18 do not sit on multiples of four.
uint32_t le32(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

class MarkTest : public ::testing::TestWithParam<iconState> {};

TEST_P(MarkTest, PixelCountsAndShape) {
  Rgba dot = dotColors.at(GetParam());
  Canvas c = markCanvas(dot);
  EXPECT_EQ(count(c, kBackground), 552);
  EXPECT_EQ(count(c, kWhite), 346);
  EXPECT_EQ(count(c, dot), 102);
  // 552 + 346 + 102 = 1000, which leaves 24 clear pixels: the four colours fill the 32 by 32
  // square and no blended edge pixel exists.
  EXPECT_EQ(count(c, kClear), 1024 - 552 - 346 - 102);

  // Rounded corners: rows 0..2 start and end with 3, 2, 1 clear pixels.
  const int edge[] = {3, 2, 1, 0};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 32; ++x) {
      // In row 0 the clear columns are 0 to 2 and 29 to 31; in row 3 the edge is 0 and no column
      // is clear.
      bool clear = x < edge[y] || x >= 32 - edge[y];
      EXPECT_EQ(c.at(x, y) == kClear, clear) << x << "," << y;
    }
  }
  // Each corner clears 3 + 2 + 1 = 6 pixels, so four corners make 24 and nothing is clear inside
  // the mark.
  int corners = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) corners += c.at(x, y) == kClear;
  }
  EXPECT_EQ(corners, 24);

  // The dot spans columns and rows 19 to 29.
  int minX = 99, maxX = -1, minY = 99, maxY = -1;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (c.at(x, y) != dot) continue;
      minX = std::min(minX, x), maxX = std::max(maxX, x);
      minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
  }
  EXPECT_EQ(minX, 19);
  EXPECT_EQ(maxX, 29);
  EXPECT_EQ(minY, 19);
  EXPECT_EQ(maxY, 29);
  EXPECT_EQ(c.at(24, 24), dot);
  EXPECT_EQ(c.at(31, 31), kClear);
}

INSTANTIATE_TEST_SUITE_P(States, MarkTest,
                         ::testing::Values(iconDisconnected, iconConnected, iconPrinting));

TEST(IconTest, DotColours) {
  EXPECT_EQ(dotColors.size(), 3u);
  EXPECT_EQ(dotColors.at(iconDisconnected), (Rgba{158, 158, 158, 255}));
  EXPECT_EQ(dotColors.at(iconConnected), (Rgba{67, 160, 71, 255}));
  EXPECT_EQ(dotColors.at(iconPrinting), (Rgba{66, 165, 245, 255}));
}

TEST(IconTest, TemplateCounts) {
  Canvas dotted = templateCanvas(kTemplateBlack, true);
  // The dot adds 50 black pixels net to the 317 of the plain template.
  EXPECT_EQ(count(dotted, kTemplateBlack), 367);
  EXPECT_EQ(count(dotted, kClear), 657);

  Canvas faded = templateCanvas(kTemplateFaded, false);
  EXPECT_EQ(count(faded, kTemplateFaded), 317);
  EXPECT_EQ(countAlpha(faded, 0), 1024 - 317);

  Canvas plain = templateCanvas(kTemplateBlack, false);
  EXPECT_EQ(count(plain, kTemplateBlack), 317);
}

TEST(IconTest, FillRoundSetsPixelsExactlyOnTheEdge) {
  // Shrunk box corner (2.5, 3); pixel (0, 1) has its centre (0.5, 1.5) at
  // distance sqrt(4 + 2.25) = 2.5 = r, exactly on the edge.
  Canvas c(8);
  fillRound(c, kWhite, 0, 0.5, 6, 6.5, 2.5);
  EXPECT_EQ(c.at(0, 1), kWhite);
  EXPECT_EQ(c.at(0, 0), kClear);
  // The centre (2.5, 0.5) lies straight above the shrunk corner at distance 2.5, so this one is on
  // the edge too.
  EXPECT_EQ(c.at(2, 0), kWhite);
  EXPECT_EQ(c.at(6, 3), kClear);  // x1 is exclusive

  Canvas hole(4);
  fillBox(hole, kWhite, 0, 0, 4, 4);
  // Shrinking by the radius leaves the single point (3, 3); the centre of pixel (3, 3) is about
  // 0.71 away, inside the radius of 1.
  fillRound(hole, kClear, 2, 2, 4, 4, 1);  // a clear colour cuts a hole
  EXPECT_EQ(hole.at(0, 0), kWhite);
  EXPECT_EQ(hole.at(3, 3), kClear);

  EXPECT_EQ(clampF(5, 1, 3), 3);
  EXPECT_EQ(clampF(0, 1, 3), 1);
  EXPECT_EQ(clampF(2, 1, 3), 2);
  EXPECT_EQ(clampF(2, 3, 1), 3);  // low wins when the range is empty
}

TEST(IconTest, FillBoxTruncatesCoordinates) {
  Canvas c(32);
  fillBox(c, kWhite, 9.6, 4.48, 22.4, 12.16);
  // 9.6 to 22.4 becomes columns 9 to 21 and 4.48 to 12.16 becomes rows 4 to 11, the end being
  // exclusive.
  EXPECT_EQ(count(c, kWhite), 13 * 8);
  EXPECT_EQ(c.at(9, 4), kWhite);
  EXPECT_EQ(c.at(21, 11), kWhite);
  EXPECT_EQ(c.at(22, 11), kClear);
  EXPECT_EQ(c.at(9, 12), kClear);
}

TEST(IconTest, PNGHoldsTheCanvas) {
  for (const auto& [state, dot] : dotColors) {
    std::string png = drawMark(dot);
    int w = 0, h = 0;
    EXPECT_EQ(decode(png, &w, &h), markCanvas(dot).pix) << state;
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
  }
  int w = 0, h = 0;
  EXPECT_EQ(decode(drawTemplate(kTemplateFaded, false), &w, &h),
            templateCanvas(kTemplateFaded, false).pix);
}

TEST(IconTest, ICOWrapsThePNG) {
  std::string png = drawMark(dotColors.at(iconConnected));
  std::string ico = icoFile({{32, png}});
  // The 22 bytes are a 6-byte header and one 16-byte entry, so the image starts at offset 22.
  ASSERT_EQ(ico.size(), png.size() + 22);
  const unsigned char header[] = {0, 0, 1, 0, 1, 0, 32, 32, 0, 0, 1, 0, 32, 0};
  EXPECT_EQ(std::memcmp(ico.data(), header, sizeof(header)), 0);
  EXPECT_EQ(le32(ico, 14), png.size());
  EXPECT_EQ(le32(ico, 18), 22u);
  EXPECT_EQ(ico.substr(22), png);
}

TEST(IconTest, SetsHoldEveryStateInItsForm) {
  const auto& icons = trayIcons();
  ASSERT_EQ(icons.size(), 3u);
  for (const auto& [state, dot] : dotColors) {
    EXPECT_EQ(icons.at(state), markCanvas(dot));
  }
  const auto& templates = templateIcons();
  ASSERT_EQ(templates.size(), 3u);
  // Disconnected differs by colour, printing by the dot.
  EXPECT_EQ(templates.at(iconDisconnected), drawTemplate(kTemplateFaded, false));
  EXPECT_EQ(templates.at(iconConnected), drawTemplate(kTemplateBlack, false));
  EXPECT_EQ(templates.at(iconPrinting), drawTemplate(kTemplateBlack, true));
}

TEST(IconTest, AppIconScalesTheMark) {
  Canvas c = appCanvas(32);
  // 104 + 161 + 52 = 317, the same count as the plain template.
  EXPECT_EQ(count(c, kWhite), 13 * 8 + 23 * 7 + 13 * 4);
  EXPECT_EQ(c.at(31, 16), kBackground);
  EXPECT_EQ(c.at(31, 31), kClear);
  EXPECT_EQ(c.at(24, 24), kBackground) << "no status dot";
  Canvas big = appCanvas(256);
  EXPECT_EQ(big.at(0, 0), kClear);
  EXPECT_EQ(big.at(128, 140), kWhite);  // the printer body
  EXPECT_EQ(big.at(128, 200), kWhite);  // the sheet coming out
}

}  // namespace
}  // namespace qb::tray
