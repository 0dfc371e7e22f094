/*
 * Registers string and boolean flags and fills them from an argument list. Registration creates a
 * slot holding the default and records it by name in flags_; Parse looks names up there and writes
 * through the recorded pointer, so flags must be registered before Parse and their slots read
 * after it. Bad input goes through fail, which sends the message and then the Usage text to out_.
 */
#include "base/flags.h"

#include "base/stdio.h"
#include "base/strings.h"

namespace qb::base {

namespace {
bool parseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}
}  // namespace

FlagSet::FlagSet(std::string name)
    : name_(std::move(name)), out_([](std::string_view s) { WriteStderr(s); }) {}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // A deque keeps references to its elements valid as more are appended, so pointers handed out
  // earlier survive later registrations.
  std::string& slot = strSlots_.emplace_back(def);
  flags_[name] = Flag{name, std::move(usage), std::move(def), false, &slot, nullptr};
  return &slot;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  bool& slot = boolSlots_.emplace_back(def);
  flags_[name] = Flag{name, std::move(usage), def ? "true" : "false", true, nullptr, &slot};
  return &slot;
}

bool FlagSet::IsSet(const std::string& name) const {
  return set_.count(name) > 0;
}

FlagSet::Outcome FlagSet::fail(const std::string& msg) {
  out_(msg + "\n");
  out_(Usage());
  return Outcome::kError;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Filled again only at the end, so after a help or error return Args() is empty.
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    // Only the first '=' splits: "-o=a=b" gives o the value "a=b", and "-o=" gives an empty value
    // without taking the next argument.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        out_(Usage());
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A bare boolean never takes the next argument: "-v false" sets v to true and leaves "false"
      // to end the flags.
      bool v = true;
      if (hasValue && !parseBool(value, &v)) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      *f.boolean = v;
    } else {
      if (!hasValue && i < args.size()) {
        hasValue = true;
        value = args[i++];
      }
      if (!hasValue) return fail("flag needs an argument: -" + name);
      *f.str = value;
    }
    set_[name] = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.isBool) line += " string";
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    std::string usage = f.usage;
    // The replacement is six characters long and itself starts with a newline; stepping past it
    // keeps that newline from being matched again without end.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) {
      usage.replace(p, 1, "\n    \t");
    }
    line += usage;
    if (f.isBool) {
      if (f.defText != "false") line += " (default " + f.defText + ")";
    } else if (!f.defText.empty()) {
      line += " (default " + Quote(f.defText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace qb::base
