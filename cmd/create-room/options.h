#pragma once

#include <optional>
#include <string>

#include "platform/base/error.h"

// The command line of the service. Without arguments it runs as it always has; the options are
// opt-in.
namespace cr::service {

struct Options {
  std::string config;  // --config FILE; empty: create-room.yaml beside the executable
  bool check = false;  // --check: the pre-flight checks, then exit
};

// "Usage: create-room [--config FILE] [--check] [--version] [--help]".
extern const char kUsageLine[];

// Reads the arguments. Handles what ends the process before anything starts, and returns its
// exit status: --help (the help text on standard output, 0), --version (version.h, 0), a wrong
// option or a --config file that cannot be opened (the problem and kUsageLine on standard
// error, 2). Otherwise fills `options` and returns none. Touches nothing but the streams and,
// for --config, the file's status.
std::optional<int> ReadOptions(int argc, char** argv, Options& options);

// Reads the configuration file of `options` into config::conf as the start-up does, writing its
// lines (config::Init, config::InitFile). Returns the faults it wrote. Main thread, start-up only.
Error InitConfig(const Options& options);

}  // namespace cr::service
