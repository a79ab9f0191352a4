/*
 * Reads the arguments in one pass from left to right, cutting each at its first '=' and looking
 * its name up in the rules.
 */
#include "cmd/args/args.h"

#include <fmt/format.h>

#include <algorithm>

namespace cr::args {

Result<std::vector<Given>> Parse(std::span<char* const> args, std::span<const OptionRule> rules) {
  std::vector<Given> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::string value;
    bool has_value = false;
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      has_value = true;
      name = name.substr(0, eq);
    }
    const auto rule = std::find_if(rules.begin(), rules.end(),
                                   [&](const OptionRule& s) { return s.name == name; });
    if (rule == rules.end()) return {{}, Error(fmt::format("unknown option: {}", name))};
    if (!rule->takes_value && has_value) {
      return {{}, Error(fmt::format("{} takes no value", name))};
    }
    if (rule->takes_value && !has_value) {
      if (i + 1 == args.size()) return {{}, Error(fmt::format("{} needs a value", name))};
      // The next argument is taken whatever it looks like, so "--config --check" gives --config
      // the value "--check".
      value = args[++i];
    }
    // The rule's name is stored, so the view depends on the rules' text and not on `args`.
    given.push_back({rule->name, std::move(value)});
  }
  return {std::move(given), {}};
}

}  // namespace cr::args
