#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

// The long options of the command-line tools: "--name", "--name VALUE" and "--name=VALUE".
namespace cr::args {

// An option a tool accepts, and whether it takes a value.
struct OptionRule {
  std::string_view name;  // with its leading "--"
  bool takes_value = false;
};

// One option as given, in command-line order; `value` is empty for one without a value.
struct Given {
  std::string_view name;  // the option's name, e.g. "--config"
  std::string value;
};

// Splits `args` (the arguments after argument 0) into the options of `rules`. Fails, with the
// text to show the user, at the first argument that is not one of them ("unknown option: X"), a
// value given to an option without one ("--send takes no value"), or a missing value ("--table
// needs a value"). Plain functions: no state, safe from any thread.
Result<std::vector<Given>> Parse(std::span<char* const> args, std::span<const OptionRule> rules);

}  // namespace cr::args
