// Menu titles as the Windows menu and dbusmenu hosts must be given them to
// show them as written.
#pragma once

#include <string>
#include <string_view>

namespace qb::tray {

// Both menus take one character as the mark of the next letter's keyboard
// shortcut and show it doubled as one of itself.
inline std::string doubleMnemonicMarks(std::string_view title, char mark) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    out.push_back(c);
    if (c == mark) out.push_back(mark);
  }
  return out;
}

// Windows menus mark with "&": every "&" of a title is doubled, so that a
// printer called "Labels & Receipts" reads so in the menu.
inline std::string EscapeMenuMnemonics(std::string_view title) {
  return doubleMnemonicMarks(title, '&');
}

// dbusmenu labels mark with "_" (and show "&" as written): a printer called
// "Office_2F" would otherwise lose its underscore and underline the "2".
inline std::string EscapeDbusmenuMnemonics(std::string_view title) {
  return doubleMnemonicMarks(title, '_');
}

}  // namespace qb::tray
