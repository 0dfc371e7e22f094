/*
 * Pins down the text helpers with tables of inputs and exact results: quoting, the test for
 * whether a log value needs quotes, duration and integer text, case-insensitive comparison and
 * trimming. Non-ASCII text is spelled as UTF-8 bytes, so the expectations do not depend on the
 * source encoding. Each test stands alone and shares no state with the others.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

namespace qb::base {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, EscapesLikeQuotedStrings) {
  struct Case {
    // The input is a std::string so that the case with an embedded NUL can give its length, 5;
    // built from the bare literal it would end after "nul".
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Label Printer", R"("Label Printer")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl", R"("tab\there\nnl")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFFutf8", R"("bad\xffutf8")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(LogQuotingTest, QuotesOnlyWhenNeeded) {
  EXPECT_FALSE(NeedsLogQuoting("connected"));
  EXPECT_FALSE(NeedsLogQuoting("12:Label"));
  EXPECT_FALSE(NeedsLogQuoting("caf\xC3\xA9"));
  EXPECT_TRUE(NeedsLogQuoting(""));
  EXPECT_TRUE(NeedsLogQuoting("two words"));
  EXPECT_TRUE(NeedsLogQuoting("a=b"));
  EXPECT_TRUE(NeedsLogQuoting("say \"hi\""));
  EXPECT_TRUE(NeedsLogQuoting("line\n"));
  EXPECT_TRUE(NeedsLogQuoting("\xC2\xA0"));  // no-break space cannot be printed
}

TEST(FormatDurationTest, Table) {
  // Once a larger unit appears, the smaller ones stay even at zero, so 180s is 3m0s. Hours do not
  // roll over into days: 90061.001 s is 25 h (90000) + 1 min (60) + 1.001 s. Below one second a
  // single unit with a fraction is used.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {2200us, "2.2ms"},
      {150ms, "150ms"},
      {1500ms, "1.5s"},
      {180s, "3m0s"},
      {3723s, "1h2m3s"},
      {60min, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {std::chrono::nanoseconds(90061001000000), "25h1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(ParseInt64Test, AcceptsSignedDecimalOnly) {
  int64_t v = 0;
  EXPECT_TRUE(ParseInt64("+01", &v));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(ParseInt64("-300", &v));
  EXPECT_EQ(v, -300);
  EXPECT_TRUE(ParseInt64("9223372036854775807", &v));
  EXPECT_TRUE(ParseInt64("-9223372036854775808", &v));
  EXPECT_EQ(v, INT64_MIN);
  // 9223372036854775808 is one past INT64_MAX and must fail, although the same digits with a minus
  // sign are accepted above.
  for (const char* bad : {"", "+", "-", "9223372036854775808", "1x", " 1", "0x10", "1.0"}) {
    EXPECT_FALSE(ParseInt64(bad, &v)) << bad;
  }
}

TEST(EqualFoldTest, FoldsEveryScriptUnderSimpleCaseFolding) {
  struct Case {
    // The two sides may differ in byte length: "k" is one byte and the Kelvin sign three, so
    // neither a length check nor a bytewise comparison would do.
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"a4", "A4", true},
      {"Letter", "LETTER", true},
      {"\xC3\xA9tiquette", "\xC3\x89TIQUETTE", true},                  // é / É
      {"\xD0\xB0", "\xD0\x90", true},                                  // Cyrillic а / А
      {"\xC5\xB8", "\xC3\xBF", true},                                  // Ÿ / ÿ
      {"\xEF\xBC\xA1\xEF\xBC\x94", "\xEF\xBD\x81\xEF\xBC\x94", true},  // fullwidth Ａ４ / ａ４
      {"\xE1\xBA\xA0", "\xE1\xBA\xA1", true},                          // Vietnamese Ạ / ạ
      {"\xC6\xAF", "\xC6\xB0", true},                                  // Vietnamese Ư / ư
      {"\xD4\xB1", "\xD5\xA1", true},                                  // Armenian Ա / ա
      {"\xE1\x82\xA0", "\xE2\xB4\x80", true},                          // Georgian Ⴀ / ⴀ
      {"\xE1\xB2\x90", "\xE1\x83\x90", true},          // Georgian Mtavruli Ა / ა
      {"\xCE\xA3", "\xCF\x82", true},                  // Σ / final ς
      {"k", "\xE2\x84\xAA", true},                     // Kelvin sign
      {"s", "\xC5\xBF", true},                         // long s
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret 𐐀 / 𐐨
      {"\xC4\xB0", "i", false},                        // dotted İ has no simple folding
      {"\xC3\x9F", "ss", false},                       // ß folds to "ss" only under full folding
      {"\xC4\x81", "\xC4\x82", false},                 // ā / Ă: neighbours, not a pair
      {"A4", "A5", false},
      {"A4", "A4 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Run with the arguments swapped as well, since a fold applied to one side only could pass in
    // one direction.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(EqualFoldTest, AsciiFoldLeavesOtherBytesAlone) {
  EXPECT_TRUE(AsciiEqualFold("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(AsciiEqualFold("Content-Length", "Content-Lengt"));
  EXPECT_FALSE(AsciiEqualFold("\xC3\xA9", "\xC3\x89"));  // é / É: Unicode, not ASCII
  EXPECT_FALSE(AsciiEqualFold("k", "\xE2\x84\xAA"));     // Kelvin sign
  // These differ by 0x20, just as 'A' and 'a' do, so a fold that flips that bit without checking
  // for a letter would match them.
  EXPECT_FALSE(AsciiEqualFold("[", "{"));                // 0x5B vs 0x7B: not letters
}

TEST(TrimTest, TrimsOnlyTheNamedEnds) {
  EXPECT_EQ(TrimRight("http://x///", '/'), "http://x");
  EXPECT_EQ(TrimRight("///", '/'), "");
  EXPECT_EQ(TrimSpace("  v1.2.3\t\n"), "v1.2.3");
}

}  // namespace
}  // namespace qb::base
