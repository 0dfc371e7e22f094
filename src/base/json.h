// JSON in the form this system writes and reads it.
//
// Output: members in insertion order, compact or indented by two spaces, with
// "<", ">", "&", U+2028 and U+2029 escaped so that the text can be embedded in
// HTML and JavaScript; invalid UTF-8 becomes U+FFFD.
// Input: members match a record's keys exactly first and otherwise without
// regard to letter case; unknown members are ignored; null leaves a field (or
// a whole record) unset; a value of the wrong kind, or a non-integer number
// in an integer field, is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace qb::base {

using Json = nlohmann::ordered_json;

std::string EncodeJSON(const Json& v, int indent = -1);

// Parses one JSON value that fills the whole text (white space around it allowed).
Result<Json> ParseJSON(std::string_view text);
// Parses the first JSON value of the text; whatever follows it is not read.
Result<Json> ParseFirstJSON(std::string_view text);
// Both read an escaped lone surrogate ("\ud800") as U+FFFD.

// Parses a JSON object, checking the syntax of all of it, but converts only
// its outer level: each member's value is kept as its JSON text, in a JSON
// string. A record nested in an envelope is converted when it is decoded, so a
// value nothing can hold (a number beyond a double's range) fails that record
// alone. Text that is not an object parses as with ParseJSON.
Result<Json> ParseJSONMembers(std::string_view text);

// Assigns one member's value to a field; `where` names the field for errors.
using JsonAssign = std::function<Error(const Json& value, const std::string& where)>;

struct JsonField {
  std::string_view key;
  JsonAssign assign;
};

// Decodes a JSON object into the given fields. `type` names the record in
// error texts. JSON null decodes as an empty record (no field assigned).
Error DecodeObject(const Json& v, std::string_view type, std::initializer_list<JsonField> fields);

// Field assigners. Each leaves its field unchanged on JSON null.
JsonAssign Into(std::string* out);
JsonAssign Into(int64_t* out);
JsonAssign Into(int* out);
JsonAssign Into(bool* out);
// Absent stays absent on null.
JsonAssign Into(std::optional<std::string>* out);
// Any JSON object, kept as it is (null gives nothing); other kinds are errors.
JsonAssign IntoObject(std::optional<Json>* out);

// The member `key` of an object: exact match first, else case-insensitive;
// nullptr when absent or when `obj` is not an object.
const Json* FindMember(const Json& obj, std::string_view key);

// "string", "number 1.5", "bool", "array", "object", "null": how errors name a value.
std::string DescribeJSONValue(const Json& v);

}  // namespace qb::base
