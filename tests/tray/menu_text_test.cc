/*
 * Checks the two escapers that double a menu's mnemonic sign so that it shows as an ordinary
 * character.
 */
#include "tray/menu_text.h"

#include <gtest/gtest.h>

namespace qb::tray {
namespace {

// Each ampersand is doubled separately, so a pair becomes four.
TEST(MenuTextTest, AmpersandsShowAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"Quit", "Quit"}, {"Labels & Receipts", "Labels && Receipts"}, {"&&", "&&&&"}, {"A&", "A&&"},
      {"", ""},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(EscapeMenuMnemonics(title), want) << title;
}

// Only underscores are doubled here; the ampersand in "Labels & Receipts" stays single.
TEST(MenuTextTest, UnderscoresShowAsWrittenInDbusmenu) {
  const std::pair<std::string, std::string> cases[] = {
      {"Quit", "Quit"},
      {"Office_2F", "Office__2F"},
      {"__", "____"},
      {"_A_", "__A__"},
      {"Labels & Receipts", "Labels & Receipts"},
      {"", ""},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(EscapeDbusmenuMnemonics(title), want) << title;
}

}  // namespace
}  // namespace qb::tray
