// Standard output on a real console: the text arrives as written, whatever
// the console's code page.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "base/stdio.h"
#include "base/win_strings.h"

namespace qb::base {
namespace {

TEST(ConsoleOutputTest, UnicodeReachesTheConsoleAsWritten) {
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  HANDLE console =
      CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(console, INVALID_HANDLE_VALUE);
  HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, console);
  SetConsoleOutputCP(437);  // a code page that has neither of these letters
  COORD home{0, 0};
  SetConsoleCursorPosition(console, home);

  const std::string text =
      "Drucker \xC3\x9C"
      "ber \xE2\x80\x94 \xD0\x9F\xD1\x80\xD0\xB8\xD0\xBD\xD1\x82\xD0\xB5\xD1\x80";
  WriteStdout(text);

  std::wstring want = ToWide(text).value();
  std::wstring got(want.size(), L'\0');
  DWORD read = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(console, got.data(), static_cast<DWORD>(got.size()), home,
                                          &read));
  got.resize(read);
  EXPECT_EQ(FromWide(got), text);

  SetStdHandle(STD_OUTPUT_HANDLE, saved);
  CloseHandle(console);
  FreeConsole();
}

}  // namespace
}  // namespace qb::base
