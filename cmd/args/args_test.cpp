/*
 * Runs a table of command lines through Parse and compares one flat string per case, made of the
 * failure text followed by the options.
 */
#include "cmd/args/args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cr::args {
namespace {

constexpr OptionRule kRules[] = {{"--check"}, {"--config", true}};

TEST(Parse, OptionsValuesAndFaults) {
  const struct {
    std::vector<std::string> args;
    std::string want;  // the options as "name=value;...", or the failure text
  } cases[] = {
      {{}, ""},
      {{"--check"}, "--check=;"},
      {{"--config", "a.yaml", "--check"}, "--config=a.yaml;--check=;"},
      {{"--config=b=c"}, "--config=b=c;"},
      {{"--config="}, "--config=;"},
      {{"--config", "--check"}, "--config=--check;"},
      {{"--config", "x", "--config", "y"}, "--config=x;--config=y;"},
      {{"--config"}, "--config needs a value"},
      {{"--check=yes"}, "--check takes no value"},
      {{"--bogus"}, "unknown option: --bogus"},
      {{"--bogus=1"}, "unknown option: --bogus"},
      {{"-h"}, "unknown option: -h"},
      {{"file.yaml"}, "unknown option: file.yaml"},
      {{"--check", "--checks"}, "unknown option: --checks"},
      {{""}, "unknown option: "},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv;
    std::vector<std::string> storage = c.args;
    // Parse takes char*, which the const cases cannot give, so `argv` points into a copy that must
    // not change while it is used.
    for (std::string& a : storage) argv.push_back(a.data());
    auto [given, err] = Parse(argv, kRules);
    // Joining both halves also checks that a failure returns no options: "--check --checks" must
    // yield the message alone, without "--check=;".
    std::string got = err.message();
    for (const Given& g : given) got += std::string(g.name) + "=" + g.value + ";";
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace cr::args
