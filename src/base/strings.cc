/*
 * Quotes, compares, trims, parses and formats text for logs and messages. Quote and
 * NeedsLogQuoting walk the text one UTF-8 character at a time and share isPrint, so a character
 * that Quote would escape as unprintable also makes a log value need quotes. EqualFold walks two
 * texts the same way and compares their folded characters. The functions keep no state between
 * calls.
 */
#include "base/strings.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "base/utf.h"

namespace qb::base {

namespace {

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space. Covers the ranges that matter in printer names and messages:
// control, format, separator, private-use and non-character code points are
// not printable.
bool isPrint(int32_t r) {
  // Negative values also end here as not printable.
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE, U+FFFF and U+1FFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first and padded with zeros; higher bits of v are
// dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}

// Every stride-th code point from first through last folds by adding delta. The lookup is a binary
// search, so the table must be sorted by first and its ranges must not overlap.
struct FoldRange {
  int32_t first, last, delta, stride;
};

constexpr FoldRange kFoldRanges[] = {
#include "base/case_folding_table.inc"
};

// Unicode simple case folding: each code point to the one that stands for
// its whole case class (A, a -> a; K, k, Kelvin sign -> k).
int32_t foldRune(int32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  // Finds the first range that starts after r; the one before it is the only range that can hold
  // r.
  auto it = std::upper_bound(std::begin(kFoldRanges), std::end(kFoldRanges), r,
                             [](int32_t v, const FoldRange& f) { return v < f.first; });
  if (it == std::begin(kFoldRanges)) return r;
  const FoldRange& f = *(it - 1);
  // With a stride of 2, first + 1 lies inside the range but is left as it is.
  if (r > f.last || (r - f.first) % f.stride != 0) return r;
  return r + f.delta;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeUTF8(s, i, &len);
    if (r < 0) {
      // An undecodable byte is escaped alone and decoding resumes at the next byte, so nothing is
      // lost: 0xFF becomes \xff.
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrint(r)) {
          out.append(s.substr(i, len));
        } else if (r < 0x80) {
          out += "\\x";
          appendHex(out, static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, static_cast<uint32_t>(r), 4);
        } else {
          out += "\\U";
          appendHex(out, static_cast<uint32_t>(r), 8);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// A backslash alone does not call for quotes, though Quote doubles it once something else does.
bool NeedsLogQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeUTF8(s, i, &len);
    if (r < 0) return true;
    if (r == ' ' || r == '=' || r == '"') return true;
    if (!isPrint(r)) return true;
    i += len;
  }
  return false;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // Mirrors the conventional Go rendering so logs read the same across agents.
  char buf[40];
  // The text is built from its end: w is the index of the first used byte and moves down. The
  // longest result, -2562047h47m16.854775808s, has 25 characters and fits.
  int w = sizeof(buf);
  int64_t v = d.count();
  bool neg = v < 0;
  // Negating as unsigned also works for the smallest int64, whose positive value no int64 can
  // hold.
  uint64_t u = neg ? (~static_cast<uint64_t>(v) + 1) : static_cast<uint64_t>(v);

  // Writes the fraction of u/10^prec into buf[..w), omitting trailing zeros.
  auto fmtFrac = [&](uint64_t val, int prec) {
    bool print = false;
    // Takes digits from the right and writes none until one is nonzero, then returns the whole
    // part. For 1500000000 with prec 9 it writes ".5" and returns 1, giving 1.5s.
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(val % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      val /= 10;
    }
    if (print) buf[--w] = '.';
    return val;
  };
  auto fmtInt = [&](uint64_t val) {
    if (val == 0) {
      buf[--w] = '0';
      return;
    }
    while (val > 0) {
      buf[--w] = static_cast<char>('0' + val % 10);
      val /= 10;
    }
  };

  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    buf[--w] = 's';
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The two UTF-8 bytes of the micro sign, stored last byte first because the buffer fills
      // backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    // 3723 seconds write 3s, leave 62 minutes, write 2m, leave 1 hour and write 1h: 1h2m3s.
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      // Once there are hours, zero minutes and seconds are still shown: one hour is 1h0m0s.
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Returns a view into the caller's text, which must outlive it.
std::string_view TrimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char ch) {
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  // The two positions advance separately because equal characters can differ in length: "k" takes
  // one byte and the Kelvin sign three. Sizes therefore cannot be compared up front.
  while (i < a.size() && j < b.size()) {
    size_t la, lb;
    int32_t ra = DecodeUTF8(a, i, &la);
    int32_t rb = DecodeUTF8(b, j, &lb);
    // Text that does not decode has no case, so the raw bytes must match.
    if (ra < 0 || rb < 0) {
      if (a[i] != b[j]) return false;
    } else if (foldRune(ra) != foldRune(rb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  // This folding never changes a length, so different sizes settle it; bytes outside A-Z must
  // match exactly or as their lower-case letter.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Writes *out only on success, so a failed parse leaves the caller's value alone.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return false;
  }
  // The negative side reaches one further, to 9223372036854775808.
  uint64_t limit = neg ? static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1
                       : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + digit > limit without overflowing. At the last digit of 9223372036854775808,
    // v is 922337203685477580: the positive bound is 922337203685477579, so it fails, while with
    // "-" the bound equals v and it passes.
    if (v > (limit - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = neg ? static_cast<int64_t>(~v + 1) : static_cast<int64_t>(v);
  return true;
}

std::string Itoa(int64_t v) {
  return std::to_string(v);
}

}  // namespace qb::base
