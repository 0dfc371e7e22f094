// The notification-area icons, drawn at run time: a white printer on a green
// rounded square with a status dot at the lower right. The trays take the
// pixels as drawn; PNG and ICO files are written only for the program's own
// icon.
//
// This file depends on nothing but the C++ library and the PNG encoder, so
// the build can also compile it natively to draw the program's own icon.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tray/canvas.h"

namespace qb::tray {

class Tray;

enum iconState : int32_t {
  iconDisconnected = 0,
  iconConnected = 1,
  iconPrinting = 2,
};

// Dot colour of each state.
extern const std::map<iconState, Rgba> dotColors;

inline constexpr Rgba kBackground{46, 125, 50, 255};
inline constexpr Rgba kWhite{255, 255, 255, 255};
inline constexpr Rgba kTemplateBlack{0, 0, 0, 255};
inline constexpr Rgba kTemplateFaded{0, 0, 0, 89};
inline constexpr Rgba kClear{0, 0, 0, 0};

// Sets every pixel with x in [trunc(x0), trunc(x1)) and y in [trunc(y0),
// trunc(y1)), clipped to the canvas. Pixels are replaced, not blended.
void fillBox(Canvas& c, Rgba colour, double x0, double y0, double x1, double y1);
// The same box with corners rounded to radius r: a pixel is set when its
// centre lies within r of the box shrunk by r (all or nothing, edges included).
void fillRound(Canvas& c, Rgba colour, double x0, double y0, double x1, double y1, double r);
// low if low > v, else high if v > high, else v.
double clampF(double v, double low, double high);

// The colour icon with the given dot, as a PNG file.
std::string drawMark(Rgba dot);
// The monochrome icon in `colour`, optionally with a dot cut into a ring.
std::string drawTemplate(Rgba colour, bool withDot);
// The canvases behind drawMark and drawTemplate (32 pixels: the tray's size).
Canvas markCanvas(Rgba dot, int side = 32);
Canvas templateCanvas(Rgba colour, bool withDot);
// The program's own icon: the printer on the green square, no dot.
Canvas appCanvas(int side);

// The canvas as an 8-bit RGBA PNG file at the encoder's default compression.
// Ends the program if the encoder fails (it works on memory only).
std::string encodePNG(const Canvas& c);
// Several PNG images (side, file) in one ICO container.
std::string icoFile(const std::vector<std::pair<int, std::string>>& images);

// The icon of every state, drawn on first use and kept for the process.
// Thread-safe.
const std::map<iconState, Canvas>& trayIcons();
// The PNG template of every state, drawn on first use. Thread-safe.
const std::map<iconState, std::string>& templateIcons();

// Shows the state's icon from trayIcons (drawing the set on the first call).
void setTrayIcon(Tray& tray, iconState state);

}  // namespace qb::tray
