/*
 * Encodes and parses JSON on top of nlohmann::json and binds object members to C++ variables. Each
 * parse function first runs its text through withoutLoneSurrogates and reports failure as an Error
 * instead of an exception. ParseJSONMembers uses SyntaxScanner to find where each member's value
 * begins and ends, keeps that value as raw text, and turns to ParseJSON for error messages. For
 * binding, DecodeObject matches members to a list of fields and calls each match's assign
 * function, which Into and IntoObject build around an output pointer.
 */
#include "base/json.h"

#include <limits>
#include <sstream>
#include <vector>

#include "base/strings.h"

namespace qb::base {

namespace {

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ";
// the rest reads well on its own.
Error parseError(const std::exception& e) {
  std::string msg = e.what();
  if (msg.rfind("[json.exception.", 0) == 0) {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg = msg.substr(close + 2);
  }
  return Error::New("json: " + msg);
}

Error typeError(const Json& v, const std::string& where, std::string_view goType) {
  return Error::New("json: cannot unmarshal " + DescribeJSONValue(v) + " into field " + where +
                    " of type " + std::string(goType));
}

// Reads exactly four hex digits starting at `at`, so a good result lies in 0 to 0xFFFF; -1 means
// too few characters or a non-hex one.
int hexValue(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A sender may escape half of a surrogate pair on its own; the parser would
// refuse the whole text for it. Such an escape reads as U+FFFD instead, the
// way other decoders read it. The replacement has the escape's length, so
// positions in the text do not move.
std::string_view withoutLoneSurrogates(std::string_view text, std::string* storage) {
  // Stays null until the first replacement, so text without lone surrogates is not copied. The
  // returned view may point into storage, which must then outlive it.
  std::string* out = nullptr;
  auto replace = [&](size_t at) {
    if (!out) {
      storage->assign(text);
      out = storage;
    }
    out->replace(at, 6, "\\ufffd");
  };
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (text[i + 1] != 'u') {
      ++i;  // "\\" must not start another escape
      continue;
    }
    int unit = hexValue(text, i + 2);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // The length test makes positions i + 6 and i + 7 readable; hexValue checks the four digits
      // after them itself.
      int next = i + 8 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u'
                     ? hexValue(text, i + 8)
                     : -1;
      bool paired = next >= 0xDC00 && next <= 0xDFFF;
      if (!paired) replace(i);
      i += paired ? 11 : 5;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      replace(i);
      i += 5;
    }
  }
  return out ? std::string_view(*out) : text;
}

// Checks JSON syntax without converting anything. Nesting is tracked on a heap
// stack, not by recursion, so hostile depth cannot exhaust the thread's stack.
class SyntaxScanner {
 public:
  // Holds only a view, so the text must outlive the scanner. When string, value or memberKey
  // returns false, the position may be partway through the bad piece; callers give up instead of
  // trying again from there.
  explicit SyntaxScanner(std::string_view text) : s_(text) {}

  size_t pos() const { return i_; }
  bool atEnd() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  void skipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool string() {
    if (!take('"')) return false;
    while (i_ < s_.size()) {
      // Where char is signed, bytes from 0x80 up would be negative without the cast and be refused
      // below as control characters.
      auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        if (hexValue(s_, i_) < 0) return false;
        i_ += 4;
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }

  // One whole value, containers included.
  bool value() {
    // The opening brackets of unfinished containers, innermost last. For {"a":[1]} it grows to
    // "{[" before the 1 is read, then ']' and '}' empty it again.
    std::vector<char> open;
    for (;;) {
      skipSpace();
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        skipSpace();
        // An empty container is already complete and is never pushed. Otherwise an object's first
        // key is read here, so the next pass always starts at a value.
        if (!take(c == '{' ? '}' : ']')) {
          open.push_back(c);
          if (c == '{' && !memberKey()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!string()) return false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        if (!literal(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
      } else if (!number()) {
        return false;
      }
      // A value is complete: close what it completes, or go on to the next one.
      for (;;) {
        // Tested before skipping space, so pos() ends right behind the value; ParseJSONMembers
        // cuts its slices there.
        if (open.empty()) return true;
        skipSpace();
        // A comma sends control back to the outer loop, which demands another value; "[1,]"
        // therefore fails at the bracket.
        if (take(',')) {
          if (open.back() == '{' && !memberKey()) return false;
          break;
        }
        if (!take(open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  // `"key" :` inside an object.
  bool memberKey() {
    skipSpace();
    if (!string()) return false;
    skipSpace();
    return take(':');
  }

 private:
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool digits() {
    size_t from = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > from;
  }
  bool number() {
    take('-');
    // Nothing more is taken after a leading zero: in "[01]" the number ends at 0, and the 1 is
    // then refused as neither comma nor bracket.
    if (!take('0')) {
      if (!(i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9')) return false;
      digits();
    }
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string EncodeJSON(const Json& v, int indent) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default one would throw. The
  // characters escaped below are not part of JSON's own syntax, so they occur only inside strings,
  // where an escape means the same.
  std::string raw = v.dump(indent, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 16);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Other characters starting with E2
      // are copied byte by byte.
      case '\xE2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
          out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<Json> ParseJSON(std::string_view text) {
  // Must live as long as text is used, since text may be pointed at it.
  std::string repaired;
  text = withoutLoneSurrogates(text, &repaired);
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return parseError(e);
  }
}

Result<Json> ParseFirstJSON(std::string_view text) {
  // The stream form stops after the first value instead of insisting on the end.
  std::string repaired;
  text = withoutLoneSurrogates(text, &repaired);
  try {
    std::istringstream in{std::string(text)};
    Json v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return parseError(e);
  }
}

// Maps each key to the source text of its value: {"a": [1, 2], "b": "x"} gives a the string [1, 2]
// and b the string "x" with its quotes. Text that does not open with '{' is handed to ParseJSON
// and comes back as an ordinary parsed value.
Result<Json> ParseJSONMembers(std::string_view text) {
  std::string repaired;
  text = withoutLoneSurrogates(text, &repaired);
  SyntaxScanner scan(text);
  scan.skipSpace();
  if (!scan.peek('{')) return ParseJSON(text);
  // Whatever the scanner refuses, the full parser refuses too, and its error
  // says why.
  auto refused = [&]() -> Result<Json> {
    auto whole = ParseJSON(text);
    if (!whole.ok()) return whole.error();
    return Error::New("json: malformed object");
  };
  Json members = Json::object();
  scan.take('{');
  scan.skipSpace();
  if (!scan.take('}')) {
    for (;;) {
      scan.skipSpace();
      size_t keyAt = scan.pos();
      if (!scan.memberKey()) return refused();
      auto key = ParseJSON(text.substr(keyAt, scan.pos() - keyAt - 1));
      if (!key.ok() || !key->is_string()) return refused();
      scan.skipSpace();
      size_t valueAt = scan.pos();
      if (!scan.value()) return refused();
      // Assignment overwrites, so the last of several equal keys wins.
      members[key->get<std::string>()] = std::string(text.substr(valueAt, scan.pos() - valueAt));
      scan.skipSpace();
      if (scan.take('}')) break;
      if (!scan.take(',')) return refused();
    }
  }
  scan.skipSpace();
  if (!scan.atEnd()) return refused();
  return members;
}

std::string DescribeJSONValue(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "value";
  }
}

// An exact match wins even when a case-insensitive one came earlier; among the latter the first is
// kept. The pointer refers into obj and is good only while obj lives unchanged.
const Json* FindMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!folded && EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

// Null counts as success and touches no field. The first failing member ends the work, but fields
// assigned before it keep their new values.
Error DecodeObject(const Json& v, std::string_view type, std::initializer_list<JsonField> fields) {
  if (v.is_null()) return Error();
  if (!v.is_object()) {
    return Error::New("json: cannot unmarshal " + DescribeJSONValue(v) + " into value of type " +
                      std::string(type));
  }
  // Members are taken in document order, each bound to the field it names
  // exactly, or else to the first field it names without regard to case; a
  // later member bound to the same field wins.
  for (auto it = v.begin(); it != v.end(); ++it) {
    const JsonField* target = nullptr;
    // A full pass for exact names comes first, so with fields "ID" and "id" the member "id"
    // reaches the second one.
    for (const auto& f : fields) {
      if (it.key() == f.key) {
        target = &f;
        break;
      }
    }
    if (!target) {
      for (const auto& f : fields) {
        if (EqualFold(it.key(), f.key)) {
          target = &f;
          break;
        }
      }
    }
    if (!target) continue;
    std::string where = std::string(type) + "." + std::string(target->key);
    if (Error err = target->assign(it.value(), where)) return err;
  }
  return Error();
}

// The returned function keeps the bare pointer, so the target must outlive it. Null leaves the
// target as it was, just like a missing member.
JsonAssign Into(std::string* out) {
  return [out](const Json& v, const std::string& where) -> Error {
    if (v.is_null()) return Error();
    if (!v.is_string()) return typeError(v, where, "string");
    *out = v.get<std::string>();
    return Error();
  };
}

JsonAssign Into(int64_t* out) {
  return [out](const Json& v, const std::string& where) -> Error {
    if (v.is_null()) return Error();
    // The library counts unsigned numbers as integers too, and its parser stores non-negative ones
    // as unsigned: -5 is taken here, 5 below. 9223372036854775808 is one too large and, like 1.0,
    // ends as a type error.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
      return Error();
    }
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        *out = static_cast<int64_t>(u);
        return Error();
      }
    }
    return typeError(v, where, "int64");
  };
}

JsonAssign Into(int* out) {
  return [out](const Json& v, const std::string& where) -> Error {
    int64_t wide = 0;
    bool set = false;
    if (v.is_null()) return Error();
    // The inner error names int64, so it is dropped and built again with "int".
    if (Error err = Into(&wide)(v, where)) return typeError(v, where, "int");
    set = true;
    if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
      return typeError(v, where, "int");
    }
    if (set) *out = static_cast<int>(wide);
    return Error();
  };
}

JsonAssign Into(bool* out) {
  return [out](const Json& v, const std::string& where) -> Error {
    if (v.is_null()) return Error();
    if (!v.is_boolean()) return typeError(v, where, "bool");
    *out = v.get<bool>();
    return Error();
  };
}

JsonAssign Into(std::optional<std::string>* out) {
  return [out](const Json& v, const std::string& where) -> Error {
    if (v.is_null()) return Error();
    if (!v.is_string()) return typeError(v, where, "string");
    *out = v.get<std::string>();
    return Error();
  };
}

JsonAssign IntoObject(std::optional<Json>* out) {
  return [out](const Json& v, const std::string& where) -> Error {
    if (v.is_null()) {
      // Null clears an earlier value here, whereas the Into overloads leave theirs in place.
      out->reset();
      return Error();
    }
    if (!v.is_object()) return typeError(v, where, "object");
    *out = v;
    return Error();
  };
}

}  // namespace qb::base
