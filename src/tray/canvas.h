// A drawn image as the trays take it: a square of RGBA pixels.
//
// Depends on nothing but the C++ library: the build also compiles the icon
// code natively to draw the program's own icon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qb::tray {

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// A square of non-premultiplied RGBA pixels, all transparent at first.
struct Canvas {
  explicit Canvas(int side) : size(side), pix(static_cast<size_t>(side) * side * 4, 0) {}
  Rgba at(int x, int y) const {
    const uint8_t* p = &pix[(static_cast<size_t>(y) * size + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
  void set(int x, int y, Rgba c) {
    uint8_t* p = &pix[(static_cast<size_t>(y) * size + x) * 4];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
    p[3] = c.a;
  }
  bool operator==(const Canvas&) const = default;

  int size;
  std::vector<uint8_t> pix;  // rows top to bottom
};

}  // namespace qb::tray
