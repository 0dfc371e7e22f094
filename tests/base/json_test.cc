/*
 * Covers the JSON layer from text to typed fields: encoding with extra escapes, strict parsing of
 * a whole text, parsing of just the first value, splitting an object into members kept as raw
 * text, and decoding into a struct. ParseJSON feeds DecodeObject through the helper decodeRec. The
 * member parser is held to the same syntax as the full one, yet it accepts numbers whose value the
 * full parser cannot hold.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace qb::base {
namespace {

TEST(EncodeJSONTest, EscapesHtmlAndLineSeparatorsKeepsOrder) {
  Json j = Json::object();
  j["z"] = "a<b>&c\xE2\x80\xA8\xE2\x80\xA9";
  j["a"] = 1;
  // The byte FF cannot occur in UTF-8; it is replaced by U+FFFD instead of making the encoding
  // fail.
  j["bad"] = "x\xFFy";
  // Members come out in the order they were added, z before a.
  EXPECT_EQ(EncodeJSON(j), R"({"z":"a\u003cb\u003e\u0026c\u2028\u2029","a":1,"bad":"x)"
                           "\xEF\xBF\xBD"
                           R"(y"})");
  EXPECT_EQ(EncodeJSON(j, 2).substr(0, 8), "{\n  \"z\":");
}

TEST(ParseJSONTest, WholeTextVersusFirstValue) {
  EXPECT_TRUE(ParseJSON(" {\"a\":1} ").ok());
  EXPECT_FALSE(ParseJSON("{\"a\":1} trailing").ok());
  EXPECT_FALSE(ParseJSON("").ok());
  auto first = ParseFirstJSON("{\"a\":1} trailing garbage");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["a"], 1);
  // Tolerating text after the value does not extend to a value that is cut short.
  EXPECT_FALSE(ParseFirstJSON("{\"a\":").ok());
}

TEST(ParseJSONTest, LoneSurrogateEscapesReadAsReplacementCharacter) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("a\uDBFFb")",
       "a\xEF\xBF\xBD"
       "b"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a pair stays one character
      {R"("\\ud800")", "\\ud800"},                // an escaped backslash, no escape
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.json);
    ASSERT_TRUE(v.ok()) << c.json << ": " << v.error().Message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.json;
    auto first = ParseFirstJSON(c.json);
    ASSERT_TRUE(first.ok()) << c.json;
    EXPECT_EQ(*first, *v);
  }
}

TEST(ParseJSONTest, MembersKeepTheirTextAndTheWholeSyntaxIsChecked) {
  auto m = ParseJSONMembers(R"( {"type" : "x", "data":{"n":1e400,"s":[1,{"a":"}"}]}, "k":null } )");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ((*m)["type"], R"("x")");
  EXPECT_EQ((*m)["data"], R"({"n":1e400,"s":[1,{"a":"}"}]})");
  EXPECT_EQ((*m)["k"], "null");
  // 1e400 is beyond the range of a double, so the full parser refuses this text although the
  // member parser passed it on unchanged.
  EXPECT_FALSE(ParseJSON((*m)["data"].get<std::string>()).ok());

  auto notObject = ParseJSONMembers("[1,2]");
  ASSERT_TRUE(notObject.ok());
  // Text that is not an object is no error here: it comes back as the parsed value, and the caller
  // has to check the kind.
  EXPECT_TRUE(notObject->is_array());

  // Whatever the full parser refuses for its syntax, the member parser refuses.
  for (const char* bad : {"",
                          "{",
                          "{}x",
                          R"({"a"})",
                          R"({"a":})",
                          R"({"a":1,})",
                          R"({"a":1 "b":2})",
                          R"({"a":01})",
                          R"({"a":1.})",
                          R"({"a":-})",
                          R"({"a":1e})",
                          R"({"a":tru})",
                          R"({"a":[1,]})",
                          R"({"a":[1}})",
                          R"({"a":{"b":1]})",
                          R"({"a":"\x"})",
                          "{\"a\":\"\x01\"}",
                          R"({"a":"\u12"})",
                          R"({1:2})",
                          R"({"a":'b'})",
                          R"({"a":1}{})",
                          R"({"a":[[[[]]]})"}) {
    EXPECT_FALSE(ParseJSON(bad).ok()) << bad;
    EXPECT_FALSE(ParseJSONMembers(bad).ok()) << bad;
  }
  // With 100000 levels, a check that called itself once per level could run out of stack.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_TRUE(ParseJSONMembers(deep).ok());
  // Drops the last "]" along with the final "}" and puts the brace back, leaving one bracket open
  // deep in the text.
  EXPECT_FALSE(ParseJSONMembers(deep.substr(0, deep.size() - 2) + "}").ok());
}

// The optional members can tell a missing or null value from one that was given; the plain ones
// just keep their defaults.
struct Rec {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::optional<std::string> title;
  std::optional<Json> options;
};

// Parses the text and decodes it into r. A syntax error returns before r is touched. The name
// "Rec" passed here is the one that shows up in messages such as "field Rec.count".
Error decodeRec(std::string_view text, Rec* r) {
  auto v = ParseJSON(text);
  if (!v.ok()) return v.error();
  return DecodeObject(*v, "Rec",
                      {{"name", Into(&r->name)},
                       {"count", Into(&r->count)},
                       {"flag", Into(&r->flag)},
                       {"title", Into(&r->title)},
                       {"options", IntoObject(&r->options)}});
}

TEST(DecodeObjectTest, MatchesExactThenCaseInsensitiveAndIgnoresUnknown) {
  Rec r;
  // Both "NAME" and "name" match the field, and the exact spelling has to win; "Count" has no
  // exact rival and fills count.
  ASSERT_FALSE(decodeRec(R"({"NAME":"upper","Count":3,"extra":[1,2],"name":"exact"})", &r));
  EXPECT_EQ(r.name, "exact");
  EXPECT_EQ(r.count, 3);
}

TEST(DecodeObjectTest, NullLeavesFieldsUnset) {
  Rec r;
  // A bare null in place of the object is accepted as well and changes nothing.
  ASSERT_FALSE(decodeRec("null", &r));
  EXPECT_EQ(r.name, "");
  ASSERT_FALSE(decodeRec(R"({"title":null,"options":null,"name":null})", &r));
  EXPECT_FALSE(r.title.has_value());
  EXPECT_FALSE(r.options.has_value());
}

TEST(DecodeObjectTest, WrongKindsAreErrors) {
  // No kind is converted to another: "3" is not a number and 1 is not a boolean. 1e3 is a whole
  // number by value, but it is read as floating point, so it is refused and shown as 1000.0.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Rec.count of type int64"},
      {R"({"count":"3"})", "json: cannot unmarshal string into field Rec.count of type int64"},
      {R"({"count":1e3})",
       "json: cannot unmarshal number 1000.0 into field Rec.count of type int64"},
      {R"({"flag":1})", "json: cannot unmarshal number 1 into field Rec.flag of type bool"},
      {R"({"name":{}})", "json: cannot unmarshal object into field Rec.name of type string"},
      {R"({"options":[]})", "json: cannot unmarshal array into field Rec.options of type object"},
      {R"([1])", "json: cannot unmarshal array into value of type Rec"},
  };
  for (const auto& c : cases) {
    Rec r;
    Error err = decodeRec(c.text, &r);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(DecodeObjectTest, FreeObjectsKeepAnyValues) {
  Rec r;
  // The members of options are not declared to the decoder, so a string, a boolean and a fraction
  // can stand side by side.
  ASSERT_FALSE(decodeRec(R"({"options":{"dpi":"300x300","color":true,"n":2.5}})", &r));
  ASSERT_TRUE(r.options.has_value());
  EXPECT_EQ((*r.options)["dpi"], "300x300");
  EXPECT_EQ((*r.options)["n"], 2.5);
}

}  // namespace
}  // namespace qb::base
