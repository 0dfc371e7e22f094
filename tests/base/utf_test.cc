/*
 * Checks UTF-8 decoding and the conversions to and from UTF-16. Decoding reports malformed input
 * as -1, whereas the conversions replace it with U+FFFD and carry on.
 */
#include "base/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace qb::base {
namespace {

TEST(UTFTest, DecodesValidAndRejectsInvalidSequences) {
  struct Case {
    std::string in;
    int32_t want;
    // Invalid input reports a length of 1 however long the bad sequence is, so a caller can step
    // over one byte and try again.
    size_t wantLen;
  };
  const Case cases[] = {
      {"A", 'A', 1},
      {"\xC3\xA9", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x96\xA8", 0x1F5A8, 4},
      {"\xC0\xAF", -1, 1},          // overlong "/"
      {"\xED\xA0\x80", -1, 1},      // a surrogate
      {"\xF4\x90\x80\x80", -1, 1},  // beyond U+10FFFF
      {"\xE2\x82", -1, 1},          // cut short
      {"\x80", -1, 1},              // a lone continuation byte
  };
  for (const auto& c : cases) {
    size_t len = 0;
    EXPECT_EQ(DecodeUTF8(c.in, 0, &len), c.want) << c.in;
    EXPECT_EQ(len, c.wantLen) << c.in;
  }
}

TEST(UTFTest, RoundTripsAndReplacesInvalidUnits) {
  auto w = ToUTF16("a\xC3\xA9\xF0\x9F\x96\xA8");  // a, e-acute, printer emoji
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, std::u16string(u"a\u00E9\U0001F5A8"));
  EXPECT_EQ(FromUTF16(w->c_str()), "a\xC3\xA9\xF0\x9F\x96\xA8");
  EXPECT_EQ(*ToUTF16("\xFF"), std::u16string(u"\uFFFD"));
  // 0xD800 opens a surrogate pair that 'y' cannot complete, so it alone becomes U+FFFD (EF BF BD).
  const char16_t lone[] = {u'x', 0xD800, u'y', 0};
  EXPECT_EQ(FromUTF16(lone), "x\xEF\xBF\xBDy");
  EXPECT_EQ(FromUTF16(u"abcdef", 3), "abc");
  EXPECT_EQ(FromUTF16(nullptr), "");
  EXPECT_EQ(FromUTF16(std::u16string_view(u"a\0b", 3)), std::string("a\0b", 3));
  // An embedded NUL is an error in this direction, although FromUTF16 keeps one when given a view
  // with a length.
  EXPECT_FALSE(ToUTF16(std::string("a\0", 2)).ok());
}

}  // namespace
}  // namespace qb::base
