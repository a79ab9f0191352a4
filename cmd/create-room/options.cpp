/*
 * Turns the command line into either an exit status or a filled Options, then loads the
 * configuration file those options select. ReadOptions settles help, version and usage errors
 * itself. InitConfig belongs after a ReadOptions that returned no status, because the readability
 * check of a given file sits there and is not repeated.
 */
#include "cmd/create-room/options.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>

#include "cmd/args/args.h"
#include "cmd/version/version.h"
#include "config/apiconf.h"
#include "utils/conf.h"

namespace cr::service {

const char kUsageLine[] = "Usage: create-room [--config FILE] [--check] [--version] [--help]";

namespace {

// The raw string opens with a newline, so the help output shows one blank line between kUsageLine
// and this text.
constexpr char kHelp[] = R"(
Records the room-creation events of a Kafka topic in the game-record database until an
interrupt, terminate or quit signal. Without options it reads create-room.yaml beside this
program and starts at once.

  --config FILE   read FILE instead of create-room.yaml beside this program
  --check         check the configuration, the database login, the tables and grants the
                  configured mode needs, and the brokers and topic; one line per check, then
                  exit. Nothing is consumed, written or joined
  --version       show the version, the build and the libraries linked, and exit
  --help          show this text and exit

Exit status: 0 stopped by a signal (with --check: every check passed); 1 the database could not
be opened at start (with --check: a check failed); 2 a wrong option or an unreadable --config
file.
)";

constexpr args::OptionRule kRules[] = {{"--config", true}, {"--check"}, {"--version"}, {"--help"}};

int Usage(std::string_view problem) {
  fmt::print(stderr, "create-room: {}\n{}\n", problem, kUsageLine);
  return 2;
}

// Empty when `path` names a regular file that can be opened for reading, else why not.
std::string Unreadable(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec) return ec.message();
  // A directory can be opened as a stream on Linux and a FIFO would block the open, so the type is
  // settled first.
  if (status.type() != std::filesystem::file_type::regular) return "not a regular file";
  if (std::ifstream in(path, std::ios::binary); !in) return std::strerror(errno);
  return {};
}

}  // namespace

std::optional<int> ReadOptions(int argc, char** argv, Options& options) {
  auto [given, err] =
      args::Parse(std::span<char* const>(argv + 1, argc > 0 ? argc - 1 : 0), kRules);
  if (!err.ok()) return Usage(err.message());
  bool help = false, version = false, config = false;
  // The loop only notes what was given. Acting afterwards makes argument order irrelevant: --help
  // wins over --version, and both win over the check of the --config file.
  for (const args::Given& g : given) {
    if (g.name == "--config") {
      options.config = g.value;
      config = true;
    }
    if (g.name == "--check") options.check = true;
    if (g.name == "--version") version = true;
    if (g.name == "--help") help = true;
  }
  if (help) {
    fmt::print("{}\n{}", kUsageLine, kHelp);
    return 0;
  }
  if (version) {
    fmt::print("{}", version::Text("create-room"));
    return 0;
  }
  // InitFile takes an unreadable file as empty text, so a mistyped path has to be refused here.
  // Testing the flag rather than options.config keeps an empty FILE from falling back to
  // create-room.yaml in InitConfig.
  if (config) {
    if (std::string why = Unreadable(options.config); !why.empty()) {
      return Usage(fmt::format("--config: cannot read {}: {}", options.config, why));
    }
  }
  return std::nullopt;
}

Error InitConfig(const Options& options) {
  return config::InitFile(options.config.empty() ? utils::GetConfPath("create-room.yaml")
                                                 : options.config);
}

}  // namespace cr::service
