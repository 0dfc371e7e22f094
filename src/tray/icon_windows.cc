#include "tray/icon_windows.h"

#include <cstring>
#include <vector>

namespace qb::tray {

// The image goes in as the data of an icon resource: a bitmap header of
// twice the image's height, the colour rows bottom-up in BGRA, then a one-bit
// mask, set where the image is clear, in rows padded to four bytes.
ScopedIcon IconFromCanvas(const Canvas& image, int width, int height) {
  const int side = image.size;
  if (side <= 0) return nullptr;
  const size_t colourBytes = static_cast<size_t>(side) * side * 4;
  const size_t maskRow = static_cast<size_t>((side + 31) / 32) * 4;
  BITMAPINFOHEADER header{};
  header.biSize = sizeof(header);
  header.biWidth = side;
  header.biHeight = side * 2;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  std::vector<BYTE> data(sizeof(header) + colourBytes + maskRow * side, 0);
  std::memcpy(data.data(), &header, sizeof(header));
  BYTE* colour = data.data() + sizeof(header);
  BYTE* mask = colour + colourBytes;
  for (int y = 0; y < side; ++y) {
    const size_t row = static_cast<size_t>(side - 1 - y);
    for (int x = 0; x < side; ++x) {
      Rgba c = image.at(x, y);
      BYTE* px = colour + (row * side + x) * 4;
      px[0] = c.b;
      px[1] = c.g;
      px[2] = c.r;
      px[3] = c.a;
      if (c.a == 0) mask[row * maskRow + x / 8] |= static_cast<BYTE>(0x80 >> (x % 8));
    }
  }
  return ScopedIcon(CreateIconFromResourceEx(data.data(), static_cast<DWORD>(data.size()), TRUE,
                                             0x00030000, width, height, LR_DEFAULTCOLOR));
}

}  // namespace qb::tray
