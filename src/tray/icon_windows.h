// The tray's drawn images as Windows icons.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

#include "tray/canvas.h"

namespace qb::tray {

struct IconDeleter {
  void operator()(HICON icon) const { DestroyIcon(icon); }
};
using ScopedIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

// `image` as an icon of `width` by `height` pixels, scaled by Windows where
// the sizes differ; nullptr when Windows refuses it.
ScopedIcon IconFromCanvas(const Canvas& image, int width, int height);

}  // namespace qb::tray
