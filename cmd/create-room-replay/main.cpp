// create-room-replay: counts, or produces back to a topic, the dead letters create-room kept.

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/create-room-replay/replay.h"
#include "config/apiconf.h"
#include "config/dbconf.h"
#include "utils/conf.h"
#include "utils/convert.h"

namespace {

constexpr char kUsage[] = R"(Usage: create-room-replay [OPTION]...
Counts the dead letters of create-room that are not replayed yet, or with --send produces them
back to a Kafka topic in id order, each with its exact key and value, and marks them replayed.
Without --send nothing is sent or changed (a dry run).

  --config FILE   the service's configuration (default: create-room.yaml beside this program);
                  its mysql_zhanji, kafka.brokers, kafka.topic_withdrawal and
                  recorder.dead_letter_table are used
  --table NAME    the dead-letter table (default: recorder.dead_letter_table)
  --topic NAME    the topic to produce to (default: kafka.topic_withdrawal)
  --reason WHY    only dead letters of reason WHY: undecodable or refused
  --since TIME    only those written at or after TIME, UTC: YYYY-MM-DD[ HH:MM[:SS]]
  --until TIME    only those written before TIME
  --from-id N     only those with id N or above
  --to-id N       only those with id N or below
  --send          produce them and mark them replayed
  --help          show this text

Exit status: 0 done, 1 a failure (configuration, database, broker), 2 a wrong option.
)";

struct Options {
  std::string config;
  std::string table;
  std::string topic;
  cr::replay::Selection selection;
  bool send = false;
};

int Usage(const std::string& problem) {
  fmt::print(stderr, "create-room-replay: {}\nTry 'create-room-replay --help'.\n", problem);
  return 2;
}

int Fail(const std::string& problem) {
  fmt::print(stderr, "create-room-replay: {}\n", problem);
  return 1;
}

// Parses the arguments into `o`; an exit status when the program should end now.
std::optional<int> Parse(int argc, char** argv, Options& o) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string> value;
    if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "--help") {
      fmt::print("{}", kUsage);
      return 0;
    }
    if (name == "--send") {
      if (value) return Usage("--send takes no value");
      o.send = true;
      continue;
    }
    if (name != "--config" && name != "--table" && name != "--topic" && name != "--reason" &&
        name != "--since" && name != "--until" && name != "--from-id" && name != "--to-id") {
      return Usage(fmt::format("unknown option: {}", name));
    }
    if (!value) {
      if (i + 1 == args.size()) return Usage(fmt::format("{} needs a value", name));
      value = std::string(args[++i]);
    }
    if (name == "--config") o.config = *value;
    if (name == "--table") o.table = *value;
    if (name == "--topic") o.topic = *value;
    if (name == "--reason") {
      if (*value != "undecodable" && *value != "refused") {
        return Usage("--reason must be undecodable or refused");
      }
      o.selection.reason = *value;
    }
    if (name == "--since" || name == "--until") {
      auto [time, err] = cr::replay::ParseTime(*value);
      if (!err.ok()) return Usage(fmt::format("{}: {}", name, err.message()));
      (name == "--since" ? o.selection.since : o.selection.until) = time;
    }
    if (name == "--from-id" || name == "--to-id") {
      const auto id = cr::utils::ParseDecimal(*value);
      if (!id || *id < 0) return Usage(fmt::format("{} must be a whole number: {}", name, *value));
      (name == "--from-id" ? o.selection.from_id : o.selection.to_id) = *id;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (auto status = Parse(argc, argv, o)) return *status;

  const std::string path =
      o.config.empty() ? cr::utils::GetFilePathBaseExe("create-room.yaml") : o.config;
  std::ifstream in(path, std::ios::binary);
  if (!in || std::filesystem::is_directory(path)) return Fail("cannot read " + path);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  cr::config::ConfAPI conf;
  // Faults are reported and the rest is used, as the service does.
  if (cr::Error err = cr::config::DecodeConf(text, conf); !err.ok()) {
    fmt::print(stderr, "create-room-replay: {}: {}\n", path, err.message());
  }
  const std::string table =
      o.table.empty() && conf.Recorder ? conf.Recorder->DeadLetterTable : o.table;
  const std::string topic = o.topic.empty() ? conf.Kafka.TopicWithdrawal : o.topic;
  if (table.empty()) {
    return Fail("no dead-letter table: give --table or set recorder.dead_letter_table");
  }
  if (o.send && topic.empty()) return Fail("no topic: give --topic or set kafka.topic_withdrawal");

  cr::db::Database database;
  const cr::config::EntityMysql& m = conf.MysqlZhanJi;
  if (cr::Error err =
          cr::config::initMySQL(database, cr::config::MySQLConnString(m), m.MaxOpen, m.MaxIdle);
      !err.ok()) {
    return Fail("database: " + err.message());
  }
  auto [count, count_err] = cr::replay::Count(database, table, o.selection);
  if (!count_err.ok()) return Fail(fmt::format("{}: {}", table, count_err.message()));
  if (!o.send) {
    fmt::print("{} dead letters of {} would be sent to topic {} (dry run; --send sends them)\n",
               count, table, topic);
    return 0;
  }

  auto [producer, producer_err] =
      cr::kafka::Producer::Create({conf.Kafka.Brokers, "create-room-replay"});
  if (!producer_err.ok()) return Fail(producer_err.message());
  auto [sent, err] = cr::replay::Send(database, table, o.selection, *producer, topic);
  fmt::print("{} dead letters of {} sent to topic {} and marked replayed\n", sent, table, topic);
  if (!err.ok()) return Fail(err.message());
  return 0;
}
