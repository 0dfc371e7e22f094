// PNG encoding of a band for drivers that take PNG images (BI_PNG). The
// encoder is stb_image_write's, private to this file.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#include "spooler/win/win32_scopers.h"

namespace qb::spooler::win {

namespace {

void append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

}  // namespace

std::string encodePNG(const uint8_t* pixels, int width, int rows, int stride, int channels) {
  std::string out;
  if (!stbi_write_png_to_func(append, &out, width, rows, channels, pixels, stride)) out.clear();
  return out;
}

}  // namespace qb::spooler::win
