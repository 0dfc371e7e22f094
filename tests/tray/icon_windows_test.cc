// The drawn icon as Windows holds it: read back through the icon's colour
// bitmap, its pixels stand where they were drawn, in their own colours.
#include "tray/icon_windows.h"

#include <gtest/gtest.h>

#include <vector>

#include "tray/icon.h"

namespace qb::tray {
namespace {

struct BitmapDeleter {
  void operator()(HBITMAP b) const { DeleteObject(b); }
};
using ScopedBitmap = std::unique_ptr<std::remove_pointer_t<HBITMAP>, BitmapDeleter>;

TEST(IconWindowsTest, IconHoldsTheCanvas) {
  for (const auto& [state, image] : trayIcons()) {
    SCOPED_TRACE(state);
    ScopedIcon icon = IconFromCanvas(image, image.size, image.size);
    ASSERT_TRUE(icon);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon.get(), &info));
    ScopedBitmap colour(info.hbmColor), mask(info.hbmMask);
    ASSERT_TRUE(colour);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = image.size;
    bi.bmiHeader.biHeight = -image.size;  // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<BYTE> bgra(image.pix.size());
    HDC dc = GetDC(nullptr);
    int rows = GetDIBits(dc, colour.get(), 0, image.size, bgra.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    ASSERT_EQ(rows, image.size);
    // Opaque pixels only: what a clear pixel holds in colour is not drawn.
    int wrong = 0;
    for (int y = 0; y < image.size; ++y) {
      for (int x = 0; x < image.size; ++x) {
        Rgba want = image.at(x, y);
        const BYTE* got = &bgra[(static_cast<size_t>(y) * image.size + x) * 4];
        if (want.a == 255 && (got[0] != want.b || got[1] != want.g || got[2] != want.r)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

}  // namespace
}  // namespace qb::tray
