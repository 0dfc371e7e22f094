// Writes the program's icon (the printer on the green square at the sizes
// Windows asks for) as an ICO file: app_icon_tool <out.ico>. Built and run
// natively during the Windows build.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "tray/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: app_icon_tool <out.ico>\n", stderr);
    return 2;
  }
  std::vector<std::pair<int, std::string>> images;
  for (int side : {16, 20, 24, 32, 40, 48, 64, 256}) {
    images.emplace_back(side, qb::tray::encodePNG(qb::tray::appCanvas(side)));
  }
  std::string ico = qb::tray::icoFile(images);
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = std::fwrite(ico.data(), 1, ico.size(), f) == ico.size();
  ok = std::fclose(f) == 0 && ok;
  if (!ok) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
