#include "tray/menu_text.h"

#include <gtest/gtest.h>

namespace qb::tray {
namespace {

TEST(MenuTextTest, AmpersandsShowAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      {"Quit", "Quit"}, {"Labels & Receipts", "Labels && Receipts"}, {"&&", "&&&&"}, {"A&", "A&&"},
      {"", ""},
  };
  for (const auto& [title, want] : cases) EXPECT_EQ(EscapeMenuMnemonics(title), want) << title;
}

}  // namespace
}  // namespace qb::tray
