// Command-line flags: single or double dash, "-name value" or "-name=value", boolean flags
// without a value, parsing stops at the first non-flag argument or after "--".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace zelkaro::base {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, const std::string& def,
              const std::string& help);
  void Bool(const std::string& name, bool* target, bool def, const std::string& help);
  void Int(const std::string& name, int64_t* target, int64_t def, const std::string& help);
  void Uint(const std::string& name, uint64_t* target, uint64_t def, const std::string& help);

  // Parses args (without the program name). The error text is what the program prints before
  // the usage; an error of kind kInvalidInput with field "help"="1" means -h or -help was asked.
  Status Parse(const std::vector<std::string>& args);

  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the flag appeared on the command line.
  bool IsSet(const std::string& name) const;
  // "Usage of <program>:" followed by the flags, sorted by name, with help and defaults.
  std::string Usage() const;

 private:
  enum class Type { kString, kBool, kInt, kUint };
  struct Flag {
    std::string name;
    Type type;
    void* target;
    std::string def_text;
    std::string help;
    bool set = false;
  };
  Flag* Find(const std::string& name);
  Status SetValue(Flag& f, const std::string& value);

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// Parses the flags; on an error prints the error and the usage to standard error and ends the
// process with status 2 (status 0 for -h/-help after printing the usage).
void ParseFlagsOrExit(FlagSet& flags, const std::vector<std::string>& args);

// Go-style integer parsing used by the flags: optional sign, base prefixes 0x/0o/0b and a
// leading 0 for octal, underscores between digits with a prefix. Errors: "parse error",
// "value out of range".
Result<int64_t> ParseInt(const std::string& text);
Result<uint64_t> ParseUint(const std::string& text);
Result<bool> ParseBool(const std::string& text);

}  // namespace zelkaro::base
