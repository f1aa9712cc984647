// The option parser of the agent's subcommands that take named options.
// An option is written with one or two dashes, its value as the next
// argument or after "="; a yes/no option takes no value (or "=true"/"=false").
// Parsing stops at the first argument that is not an option, or after "--".
// A refused option or value prints the complaint and the option list on
// standard error and ends the process with status 2; "-h"/"--help" prints
// the list and ends it with status 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vm {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The pointers must outlive Parse; they hold the defaults until then.
  void Text(std::string_view name, std::string* value, std::string_view help);
  void YesNo(std::string_view name, bool* value, std::string_view help);
  void Integer(std::string_view name, int64_t* value, std::string_view help);

  // The failure ends the process as described above.
  void Parse(const std::vector<std::string>& args);
  // The same without ending the process: the complaint as the error, or
  // ErrHelpRequested.
  base::Status TryParse(const std::vector<std::string>& args);
  // What follows the options.
  const std::vector<std::string>& Rest() const { return rest_; }
  // The option list with the help texts.
  std::string Usage() const;

 private:
  enum class Kind { kText, kYesNo, kInteger };
  struct Flag {
    std::string name;
    Kind kind;
    void* value;
    std::string help;
    std::string default_text;
  };
  base::Status Set(const Flag& f, std::string_view value);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// What TryParse fails with on "-h" or "--help".
inline const base::Sentinel ErrHelpRequested{"help requested"};

}  // namespace vm
