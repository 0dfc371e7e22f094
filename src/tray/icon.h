// The notification-area icons, drawn at run time: a white printer on a green
// rounded square with a status dot at the lower right, encoded as PNG and
// wrapped in a one-image ICO (what the Windows tray's set-icon call takes).
//
// This file depends on nothing but the C++ library and the PNG encoder, so
// the build can also compile it natively to draw the program's own icon.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qb::tray {

class Tray;

enum iconState : int32_t {
  iconDisconnected = 0,
  iconConnected = 1,
  iconPrinting = 2,
};

struct rgba {
  uint8_t r, g, b, a;
  bool operator==(const rgba&) const = default;
};

// Dot colour of each state.
extern const std::map<iconState, rgba> dotColors;

inline constexpr rgba kBackground{46, 125, 50, 255};
inline constexpr rgba kWhite{255, 255, 255, 255};
inline constexpr rgba kTemplateBlack{0, 0, 0, 255};
inline constexpr rgba kTemplateFaded{0, 0, 0, 89};
inline constexpr rgba kClear{0, 0, 0, 0};

// A square of non-premultiplied RGBA pixels, all transparent at first.
struct canvas {
  explicit canvas(int side) : size(side), pix(static_cast<size_t>(side) * side * 4, 0) {}
  rgba at(int x, int y) const;
  void set(int x, int y, rgba c);
  int size;
  std::vector<uint8_t> pix;  // rows top to bottom
};

// Sets every pixel with x in [trunc(x0), trunc(x1)) and y in [trunc(y0),
// trunc(y1)), clipped to the canvas. Pixels are replaced, not blended.
void fillBox(canvas& c, rgba colour, double x0, double y0, double x1, double y1);
// The same box with corners rounded to radius r: a pixel is set when its
// centre lies within r of the box shrunk by r (all or nothing, edges included).
void fillRound(canvas& c, rgba colour, double x0, double y0, double x1, double y1, double r);
// low if low > v, else high if v > high, else v.
double clampF(double v, double low, double high);

// The colour icon with the given dot, as a PNG file.
std::string drawMark(rgba dot);
// The monochrome icon in `colour`, optionally with a dot cut into a ring.
std::string drawTemplate(rgba colour, bool withDot);
// The canvases behind drawMark and drawTemplate (32 pixels: the tray's size).
canvas markCanvas(rgba dot, int side = 32);
canvas templateCanvas(rgba colour, bool withDot);
// The program's own icon: the printer on the green square, no dot.
canvas appCanvas(int side);

// The canvas as an 8-bit RGBA PNG file at the encoder's default compression.
// Ends the program if the encoder fails (it works on memory only).
std::string encodePNG(const canvas& c);
// One PNG in an ICO container whose entry says 32 by 32.
std::string pngToICO(const std::string& png);
// Several PNG images (side, file) in one ICO container.
std::string icoFile(const std::vector<std::pair<int, std::string>>& images);

// The ICO file of every state, drawn on first use and kept for the process.
// Thread-safe.
const std::map<iconState, std::string>& trayIcons();
// The PNG template of every state, drawn on first use. Thread-safe.
const std::map<iconState, std::string>& templateIcons();

// Shows the state's icon from trayIcons (drawing the set on the first call).
void setTrayIcon(Tray& tray, iconState state);

}  // namespace qb::tray
