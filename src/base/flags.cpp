#include "base/flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/strings.h"

namespace zelkaro::base {
namespace {

Error ParseError() { return Error(ErrorKind::kInvalidInput, "parse error"); }
Error RangeError() { return Error(ErrorKind::kInvalidInput, "value out of range"); }

// Parses an unsigned magnitude with Go's base-prefix rules.
Result<uint64_t> ParseMagnitude(const std::string& s) {
  if (s.empty()) return ParseError();
  int base = 10;
  size_t pos = 0;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') {
      base = 16, pos = 2, prefixed = true;
    } else if (p == 'o') {
      base = 8, pos = 2, prefixed = true;
    } else if (p == 'b') {
      base = 2, pos = 2, prefixed = true;
    } else {
      base = 8, pos = 1, prefixed = true;
    }
  }
  uint64_t v = 0;
  bool any = false;
  bool last_underscore = prefixed && pos > 0;  // "0x_1" is allowed: underscore after the prefix
  bool overflow = false;
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!prefixed || (last_underscore && i != pos)) return ParseError();
      last_underscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'z') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'Z') {
      d = c - 'A' + 10;
    } else {
      return ParseError();
    }
    if (d >= base) return ParseError();
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / base)
      overflow = true;
    v = v * base + static_cast<uint64_t>(d);
    any = true;
    last_underscore = false;
  }
  if (base == 8 && pos == 1 && !any) return uint64_t{0};  // "0" alone
  if (!any || last_underscore) return ParseError();
  if (overflow) return RangeError();
  return v;
}

}  // namespace

Result<uint64_t> ParseUint(const std::string& text) {
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) return ParseError();
  return ParseMagnitude(text);
}

Result<int64_t> ParseInt(const std::string& text) {
  if (text.empty()) return ParseError();
  bool neg = false;
  std::string body = text;
  if (text[0] == '+' || text[0] == '-') {
    neg = text[0] == '-';
    body = text.substr(1);
  }
  auto m = ParseMagnitude(body);
  if (!m.ok()) return m.error();
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (*m > limit) return RangeError();
  if (neg) return static_cast<int64_t>(0 - *m);
  return static_cast<int64_t>(*m);
}

Result<bool> ParseBool(const std::string& text) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (text == t) return true;
  }
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  return ParseError();
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& help) {
  *target = def;
  flags_.push_back({name, Type::kString, target, def, help});
}
void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& help) {
  *target = def;
  flags_.push_back({name, Type::kBool, target, def ? "true" : "false", help});
}
void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, const std::string& help) {
  *target = def;
  flags_.push_back({name, Type::kInt, target, std::to_string(def), help});
}
void FlagSet::Uint(const std::string& name, uint64_t* target, uint64_t def,
                   const std::string& help) {
  *target = def;
  flags_.push_back({name, Type::kUint, target, std::to_string(def), help});
}

FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::IsSet(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.set;
  }
  return false;
}

Status FlagSet::SetValue(Flag& f, const std::string& value) {
  switch (f.type) {
    case Type::kString:
      *static_cast<std::string*>(f.target) = value;
      break;
    case Type::kBool: {
      auto b = ParseBool(value);
      if (!b.ok()) return b.error();
      *static_cast<bool*>(f.target) = *b;
      break;
    }
    case Type::kInt: {
      auto v = ParseInt(value);
      if (!v.ok()) return v.error();
      *static_cast<int64_t*>(f.target) = *v;
      break;
    }
    case Type::kUint: {
      auto v = ParseUint(value);
      if (!v.ok()) return v.error();
      *static_cast<uint64_t*>(f.target) = *v;
      break;
    }
  }
  f.set = true;
  return Ok();
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error(ErrorKind::kInvalidInput, "bad flag syntax: " + s);
    }
    ++i;
    bool has_value = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    Flag* f = Find(name);
    if (f == nullptr) {
      if (name == "help" || name == "h") {
        Error e(ErrorKind::kInvalidInput, "flag: help requested");
        e.SetField("help", "1");
        return e;
      }
      return Error(ErrorKind::kInvalidInput, "flag provided but not defined: -" + name);
    }
    if (f->type == Type::kBool) {
      if (has_value) {
        if (auto st = SetValue(*f, value); !st.ok()) {
          return Error(ErrorKind::kInvalidInput, "invalid boolean value " + Quote(value) +
                                                     " for -" + name + ": " + st.error().Text());
        }
      } else {
        *static_cast<bool*>(f->target) = true;
        f->set = true;
      }
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) {
        return Error(ErrorKind::kInvalidInput, "flag needs an argument: -" + name);
      }
      value = args[i++];
    }
    if (auto st = SetValue(*f, value); !st.ok()) {
      return Error(ErrorKind::kInvalidInput, "invalid value " + Quote(value) + " for flag -" +
                                                 name + ": " + st.error().Text());
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Ok();
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    switch (f->type) {
      case Type::kString:
        line += " string";
        break;
      case Type::kInt:
        line += " int";
        break;
      case Type::kUint:
        line += " uint";
        break;
      case Type::kBool:
        break;
    }
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += ReplaceAll(f->help, "\n", "\n    \t");
    bool zero = f->def_text.empty() || f->def_text == "false" || f->def_text == "0";
    if (!zero) {
      line += f->type == Type::kString ? " (default " + Quote(f->def_text) + ")"
                                       : " (default " + f->def_text + ")";
    }
    out += line + "\n";
  }
  return out;
}

void ParseFlagsOrExit(FlagSet& flags, const std::vector<std::string>& args) {
  auto st = flags.Parse(args);
  if (st.ok()) return;
  bool help = st.error().Field("help") == "1";
  if (!help) std::fprintf(stderr, "%s\n", st.error().Text().c_str());
  std::fputs(flags.Usage().c_str(), stderr);
  std::exit(help ? 0 : 2);
}

}  // namespace zelkaro::base
