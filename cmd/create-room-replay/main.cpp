// create-room-replay: counts, or produces back to a topic, the dead letters create-room kept.

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/args/args.h"
#include "cmd/create-room-replay/replay.h"
#include "cmd/version/version.h"
#include "config/apiconf.h"
#include "config/dbconf.h"
#include "utils/conf.h"
#include "utils/convert.h"

namespace {

constexpr char kUsage[] = R"(Usage: create-room-replay [OPTION]...
Counts the dead letters of create-room that are not replayed yet, or with --send produces them
back to a Kafka topic in id order, each with its exact key and value, and marks them replayed.
Without --send nothing is sent or changed (a dry run): it shows how many and their ids.

  --config FILE   the service's configuration (default: create-room.yaml beside this program);
                  its mysql_zhanji, kafka.brokers, kafka.topic_withdrawal and
                  recorder.dead_letter_table are used
  --table NAME    the dead-letter table (default: recorder.dead_letter_table); 1 to 64
                  letters, digits or underscores
  --topic NAME    the topic to produce to (default: kafka.topic_withdrawal)
  --reason WHY    only dead letters of reason WHY: undecodable or refused
  --since TIME    only those written at or after TIME, UTC: YYYY-MM-DD[ HH:MM[:SS]]
  --until TIME    only those written before TIME
  --from-id N     only those with id N or above
  --to-id N       only those with id N or below
  --send          produce them and mark them replayed
  --version       show the version, the build and the libraries linked
  --help          show this text

Exit status: 0 done, 1 a failure (configuration, database, broker), 2 a wrong option.
)";

// What the command line chose. An empty config, table or topic leaves the choice to main, which
// then takes the default file or the configured name.
struct Options {
  std::string config;
  std::string table;
  std::string topic;
  cr::replay::Selection selection;
  bool send = false;
};

// Status 2 is kept for a wrong command line, so a calling script can tell it from the failures
// that Fail reports with 1.
int Usage(const std::string& problem) {
  fmt::print(stderr, "create-room-replay: {}\nTry 'create-room-replay --help'.\n", problem);
  return 2;
}

int Fail(const std::string& problem) {
  fmt::print(stderr, "create-room-replay: {}\n", problem);
  return 1;
}

// Parse below compares these names again as text, so a new option needs an entry here and a branch
// there; with the entry alone it would be accepted and have no effect.
constexpr cr::args::OptionRule kRules[] = {
    {"--config", true}, {"--table", true}, {"--topic", true},   {"--reason", true},
    {"--since", true},  {"--until", true}, {"--from-id", true}, {"--to-id", true},
    {"--send"},         {"--version"},     {"--help"}};

// Parses the arguments into `o`; an exit status when the program should end now.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  // Argument 0 is skipped. With an argc of 0 the count must be 0 too, since -1 would turn into a
  // huge size.
  auto [given, err] =
      cr::args::Parse(std::span<char* const>(argv + 1, argc > 0 ? argc - 1 : 0), kRules);
  if (!err.ok()) return Usage(err.message());
  // Options act in the order given: the last of a repeated option wins, and --help or --version
  // ends the run before later values are checked. An unknown option is still reported ahead of
  // them, because the whole line was split first.
  for (const cr::args::Given& g : given) {
    const std::string_view name = g.name;
    const std::string& value = g.value;
    if (name == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (name == "--version") {
      fmt::print("{}", cr::version::Text("create-room-replay"));
      return 0;
    }
    if (name == "--send") o.send = true;
    if (name == "--config") o.config = value;
    if (name == "--table") {
      // The name becomes part of the SQL text, where no placeholder can stand for a table, so its
      // form is checked here.
      if (std::string_view fault = cr::config::TableNameFault(value); !fault.empty()) {
        return Usage(fmt::format("--table {}: {}", fault, value));
      }
      o.table = value;
    }
    if (name == "--topic") o.topic = value;
    if (name == "--reason") {
      if (value != "undecodable" && value != "refused") {
        return Usage("--reason must be undecodable or refused");
      }
      o.selection.reason = value;
    }
    if (name == "--since" || name == "--until") {
      auto [time, time_err] = cr::replay::ParseTime(value);
      if (!time_err.ok()) return Usage(fmt::format("{}: {}", name, time_err.message()));
      (name == "--since" ? o.selection.since : o.selection.until) = time;
    }
    if (name == "--from-id" || name == "--to-id") {
      const auto id = cr::utils::ParseDecimal(value);
      // A negative number is refused like text that is no number, so a given bound is 0 or above.
      if (!id || *id < 0) return Usage(fmt::format("{} must be a whole number: {}", name, value));
      (name == "--from-id" ? o.selection.from_id : o.selection.to_id) = *id;
    }
  }
  // No status means that main goes on with `o`; 0 and 2 both end the program.
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto status = Parse(argc, argv, o)) return *status;

  const std::string path =
      o.config.empty() ? cr::utils::GetFilePathBaseExe("create-room.yaml") : o.config;
  std::ifstream in(path, std::ios::binary);
  // Opening a directory can succeed on Linux and would then read as empty text, so it is tested
  // for separately.
  if (!in || std::filesystem::is_directory(path)) return Fail("cannot read " + path);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  cr::config::ConfAPI conf;
  // Faults are reported and the rest is used, as the service does.
  if (cr::Error err = cr::config::DecodeConf(text, conf); !err.ok()) {
    fmt::print(stderr, "create-room-replay: {}: {}\n", path, err.message());
  }
  if (cr::Error err = cr::config::ReadPasswordFile(conf.MysqlZhanJi); !err.ok()) {
    fmt::print(stderr, "create-room-replay: {}: {}\n", path, err.message());
  }
  // --table wins over the configuration. Without it and without a recorder section the result is
  // the empty `o.table`, which the check below turns into a failure.
  const std::string table =
      o.table.empty() && conf.Recorder ? conf.Recorder->DeadLetterTable : o.table;
  const std::string topic = o.topic.empty() ? conf.Kafka.TopicWithdrawal : o.topic;
  if (table.empty()) {
    return Fail("no dead-letter table: give --table or set recorder.dead_letter_table");
  }
  // A dry run may go on without a topic, because it only prints the name.
  if (o.send && topic.empty()) return Fail("no topic: give --topic or set kafka.topic_withdrawal");

  cr::db::Database database;
  const cr::config::EntityMysql& m = conf.MysqlZhanJi;
  if (cr::Error err =
          cr::config::initMySQL(database, cr::config::MySQLConnString(m), m.MaxOpen, m.MaxIdle);
      !err.ok()) {
    return Fail("database: " + err.message());
  }
  // The dry run ends before a producer is created, so it needs the database but no broker.
  if (!o.send) {
    auto [ids, ids_err] = cr::replay::Ids(database, table, o.selection);
    if (!ids_err.ok()) return Fail(fmt::format("{}: {}", table, ids_err.message()));
    fmt::print("{} dead letters of {} would be sent to topic {} (dry run; --send sends them)\n",
               ids.size(), table, topic);
    if (!ids.empty()) fmt::print("ids: {}\n", cr::replay::IdRanges(ids));
    return 0;
  }

  auto [producer, producer_err] =
      cr::kafka::Producer::Create({conf.Kafka.Brokers, "create-room-replay"});
  if (!producer_err.ok()) return Fail(producer_err.message());
  // The selection goes to Send as it went to Ids, so with the same options and unchanged rows it
  // sends what the dry run listed.
  auto [sent, err] = cr::replay::Send(database, table, o.selection, *producer, topic);
  // Printed before the error is looked at: Send returns its count along with an error, and the
  // letters counted are already marked. A failed run thus shows how far it got, and the next one
  // leaves those letters out.
  fmt::print("{} dead letters of {} sent to topic {} and marked replayed\n", sent, table, topic);
  if (!err.ok()) return Fail(err.message());
  return 0;
}
