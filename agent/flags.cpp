/*
 * Parses named command-line options into variables the caller registers: each registration stores
 * the variable's pointer with a kind tag, plus the text of its current value as the default Usage
 * shows. TryParse walks the arguments left to right, looks each option up by name, converts its
 * value with Set and keeps whatever follows in rest_. Parse wraps TryParse and, on failure, writes
 * the complaint and Usage to standard error and exits. All registration must precede parsing.
 */
#include "agent/flags.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cstdlib>

#include "pkg/base/strings.h"

namespace vm {

void FlagSet::Text(std::string_view name, std::string* value, std::string_view help) {
  // The default text is taken now, so changing *value later does not change what Usage prints.
  flags_.push_back({std::string(name), Kind::kText, value, std::string(help), *value});
}
void FlagSet::YesNo(std::string_view name, bool* value, std::string_view help) {
  flags_.push_back({std::string(name), Kind::kYesNo, value, std::string(help), *value ? "true" : "false"});
}
void FlagSet::Integer(std::string_view name, int64_t* value, std::string_view help) {
  flags_.push_back({std::string(name), Kind::kInteger, value, std::string(help), std::to_string(*value)});
}

// Converts according to the kind through the untyped pointer; a refused value leaves the variable
// untouched. Yes/no accepts only the six spellings listed for each side, so "yes" for an option
// named force fails with: invalid value "yes" for flag -force.
base::Status FlagSet::Set(const Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kText:
      *static_cast<std::string*>(f.value) = std::string(value);
      return base::Ok();
    case Kind::kYesNo:
      for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
        if (value == t) return *static_cast<bool*>(f.value) = true, base::Ok();
      for (std::string_view t : {"0", "f", "F", "false", "FALSE", "False"})
        if (value == t) return *static_cast<bool*>(f.value) = false, base::Ok();
      break;
    case Kind::kInteger:
      if (auto n = base::ParseInt(value)) return *static_cast<int64_t*>(f.value) = *n, base::Ok();
      break;
  }
  return base::Fail("invalid value \"{}\" for flag -{}", value, f.name);
}

base::Status FlagSet::TryParse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" or any word not starting with '-' ends the options and goes, with everything
    // after it, to rest_.
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") {
      ++i;
      break;
    }
    // One dash and two are equivalent; "---x" leaves body "-x" and "-=x" leaves "=x", both refused
    // as bad syntax.
    std::string_view body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return base::Fail("bad flag syntax: {}", a);
    std::string_view name = body, value;
    size_t eq = body.find('=');
    bool has_value = eq != std::string_view::npos;
    if (has_value) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    const Flag* f = nullptr;
    // There is no break, so when a name is registered twice the later registration is the one that
    // gets set.
    for (const auto& c : flags_)
      if (c.name == name) f = &c;
    if (!f) {
      // "-h" and "--help" count as a help request only while no option of that name is registered.
      if (name == "h" || name == "help") return base::Fail(ErrHelpRequested);
      return base::Fail("flag provided but not defined: -{}", name);
    }
    // A bare yes/no option means true; in "-v false" the word "false" is not its value but the
    // first non-option argument.
    if (f->kind == Kind::kYesNo && !has_value) {
      *static_cast<bool*>(f->value) = true;
      continue;
    }
    if (!has_value) {
      // With n an integer option, {"-n"} fails here, while {"-n", "5", "x"} sets 5 and leaves
      // rest_ = {"x"}.
      if (i + 1 == args.size()) return base::Fail("flag needs an argument: -{}", name);
      value = args[++i];
    }
    if (auto st = Set(*f, value); !st) return st;
  }
  rest_.assign(args.begin() + std::ptrdiff_t(i), args.end());
  return base::Ok();
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& f : flags_) {
    // Yes/no options show no kind word and no default; a text default shows only when non-empty,
    // an integer default only when not 0.
    const char* kind = f.kind == Kind::kText ? " string" : f.kind == Kind::kInteger ? " int" : "";
    out += fmt::format("  -{}{}\n    \t{}", f.name, kind, f.help);
    if (f.kind == Kind::kText && !f.default_text.empty()) out += fmt::format(" (default \"{}\")", f.default_text);
    if (f.kind == Kind::kInteger && f.default_text != "0") out += fmt::format(" (default {})", f.default_text);
    out += "\n";
  }
  return out;
}

void FlagSet::Parse(const std::vector<std::string>& args) {
  auto st = TryParse(args);
  if (st) return;
  std::string text;
  bool help = base::Is(st.error(), ErrHelpRequested);
  if (!help) text = st.error().message() + "\n";
  text += Usage();
  // Raw write calls, looping over partial writes and stopping at an error, since nothing is
  // flushed before _Exit.
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(size_t(n));
  }
  // _Exit skips destructors and atexit handlers; the status is 0 for help and 2 for any refusal.
  std::_Exit(help ? 0 : 2);
}

}  // namespace vm
