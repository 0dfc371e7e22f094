// Per-subcommand flag sets with the conventional command-line behaviour:
// one or two leading dashes, the value after "=" or as the next argument,
// boolean flags without a value, parsing stops at the first non-flag (or
// "--"), -h/-help prints the listing, and a bad or unknown flag prints the
// error followed by the listing.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qb::base {

class FlagSet {
 public:
  enum class Outcome {
    kOk,     // parsed; Args() holds what follows the flags
    kHelp,   // -h or -help: the listing was printed; exit 0
    kError,  // the error and the listing were printed; exit 2
  };

  explicit FlagSet(std::string name);

  // Registers a flag; the returned slot holds its value after Parse.
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  Outcome Parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag was given on the command line.
  bool IsSet(const std::string& name) const;

  // "Usage of <name>:" followed by every flag in name order with its type,
  // help text and non-zero default.
  std::string Usage() const;

  // Where Parse writes errors and the listing (standard error by default).
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string defText;
    bool isBool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
  };
  Outcome fail(const std::string& msg);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::deque<std::string> strSlots_;
  std::deque<bool> boolSlots_;
  std::vector<std::string> rest_;
  std::map<std::string, bool> set_;
  std::function<void(std::string_view)> out_;
};

}  // namespace qb::base
