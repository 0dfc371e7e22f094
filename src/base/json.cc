#include "base/json.h"

#include <limits>
#include <sstream>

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

}  // namespace

std::string EncodeJSON(const Json& v, int indent) {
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
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return parseError(e);
  }
}

Result<Json> ParseFirstJSON(std::string_view text) {
  // The stream form stops after the first value instead of insisting on the end.
  try {
    std::istringstream in{std::string(text)};
    Json v;
    in >> v;
    return v;
  } catch (const std::exception& e) {
    return parseError(e);
  }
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

const Json* FindMember(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const Json* folded = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key) return &it.value();
    if (!folded && EqualFold(it.key(), key)) folded = &it.value();
  }
  return folded;
}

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
      out->reset();
      return Error();
    }
    if (!v.is_object()) return typeError(v, where, "object");
    *out = v;
    return Error();
  };
}

}  // namespace qb::base
