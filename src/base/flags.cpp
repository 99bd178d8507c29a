#include "base/flags.h"

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace keplo {

KEPLO_SENTINEL(ErrHelp, "flag: help requested");

namespace {

// Go's strconv.ParseBool.
bool ParseBool(std::string_view s, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

}  // namespace

FlagSet::FlagSet(std::string name, int output) : name_(std::move(name)), output_(output) {}

std::string* FlagSet::String(std::string_view name, std::string_view value, std::string_view usage) {
  std::string* p = &strings_.emplace_back(value);
  flags_[std::string(name)] = Flag{.usage = std::string(usage), .def = std::string(value), .str = p};
  return p;
}

bool* FlagSet::Bool(std::string_view name, bool value, std::string_view usage) {
  bool* p = &bools_.emplace_back(value);
  flags_[std::string(name)] =
      Flag{.usage = std::string(usage), .def = value ? "true" : "false", .is_bool = true, .boolean = p};
  return p;
}

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    for (size_t at = usage.find('\n'); at != std::string::npos; at = usage.find('\n', at + 6)) {
      usage.replace(at, 1, "\n    \t");
    }
    line += usage;
    if (f.is_bool ? f.def != "false" : !f.def.empty()) {
      line += f.is_bool ? " (default " + f.def + ")" : " (default " + Quote(f.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

std::string FlagSet::Usage() const {
  return (name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n") + Defaults();
}

Error FlagSet::Fail(const Error& err) const {
  (void)WriteAll(output_, err.message() + "\n" + Usage());
  return err;
}

Error FlagSet::Parse(std::span<const std::string> args) {
  args_.clear();
  size_t i = 0;
  for (; i < args.size(); i++) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    int minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string_view name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail(Errorf("bad flag syntax: %s", s));
    std::string_view value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        (void)WriteAll(output_, Usage());
        return ErrHelp;
      }
      return Fail(Errorf("flag provided but not defined: -%s", name));
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (!has_value) {
        *f.boolean = true;
      } else if (bool b; ParseBool(value, b)) {
        *f.boolean = b;
      } else {
        return Fail(Errorf("invalid boolean value %q for -%s: parse error", value, name));
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail(Errorf("flag needs an argument: -%s", name));
      value = args[++i];
    }
    *f.str = std::string(value);
  }
  args_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

}  // namespace keplo
