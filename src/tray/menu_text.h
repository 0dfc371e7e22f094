// Menu titles as the Windows menu must be given them to show them as written.
#pragma once

#include <string>
#include <string_view>

namespace qb::tray {

// Windows menus take "&" as the mark of the next letter's keyboard shortcut
// and show "&&" as one "&": every "&" of a title is doubled, so that a printer
// called "Labels & Receipts" reads so in the menu.
inline std::string EscapeMenuMnemonics(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    out.push_back(c);
    if (c == '&') out.push_back('&');
  }
  return out;
}

}  // namespace qb::tray
