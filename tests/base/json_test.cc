#include "base/json.h"

#include <gtest/gtest.h>

namespace qb::base {
namespace {

TEST(EncodeJSONTest, EscapesHtmlAndLineSeparatorsKeepsOrder) {
  Json j = Json::object();
  j["z"] = "a<b>&c\xE2\x80\xA8\xE2\x80\xA9";
  j["a"] = 1;
  j["bad"] = "x\xFFy";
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
  EXPECT_FALSE(ParseFirstJSON("{\"a\":").ok());
}

struct Rec {
  std::string name;
  int64_t count = 0;
  bool flag = false;
  std::optional<std::string> title;
  std::optional<Json> options;
};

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
  ASSERT_FALSE(decodeRec(R"({"NAME":"upper","Count":3,"extra":[1,2],"name":"exact"})", &r));
  EXPECT_EQ(r.name, "exact");
  EXPECT_EQ(r.count, 3);
}

TEST(DecodeObjectTest, NullLeavesFieldsUnset) {
  Rec r;
  ASSERT_FALSE(decodeRec("null", &r));
  EXPECT_EQ(r.name, "");
  ASSERT_FALSE(decodeRec(R"({"title":null,"options":null,"name":null})", &r));
  EXPECT_FALSE(r.title.has_value());
  EXPECT_FALSE(r.options.has_value());
}

TEST(DecodeObjectTest, WrongKindsAreErrors) {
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
  ASSERT_FALSE(decodeRec(R"({"options":{"dpi":"300x300","color":true,"n":2.5}})", &r));
  ASSERT_TRUE(r.options.has_value());
  EXPECT_EQ((*r.options)["dpi"], "300x300");
  EXPECT_EQ((*r.options)["n"], 2.5);
}

}  // namespace
}  // namespace qb::base
