/*
 * Checks the configuration, then the database and its tables, then the brokers, topic and group,
 * printing one line for each through a shared Report. The configuration must be read first,
 * because the later checks take their addresses and names from it. A failure does not end the run:
 * checks that depend on the failed one are reported as skipped and the others still run. The
 * Report's tally gives the exit status.
 */
#include "cmd/create-room/check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "config/apiconf.h"
#include "config/dbconf.h"
#include "db/db.h"
#include "models/create_room.h"
#include "platform/kafka/cluster.h"
#include "recording/dead_letter.h"

namespace cr::service {
namespace {

constexpr std::chrono::seconds kBrokerBound{10};

// The lines and their tally.
class Report {
 public:
  void Ok(std::string_view what, std::string_view detail = {}) {
    Line(what, detail.empty() ? "ok" : fmt::format("ok ({})", detail));
  }
  void Failed(std::string_view what, std::string_view why) {
    ++failed_;
    Line(what, fmt::format("failed: {}", why));
  }
  void Skipped(std::string_view what, std::string_view why) {
    ++skipped_;
    Line(what, fmt::format("skipped: {}", why));
  }
  // `detail` is printed only on success; on an error the message takes its place.
  void Outcome(std::string_view what, const Error& err, std::string_view detail = {}) {
    if (err.ok()) {
      Ok(what, detail);
    } else {
      Failed(what, err.message());
    }
  }
  // Skipped checks follow from a failed one.
  int Finish() {
    // A skip is reported only after a failure has been counted, so no failures means that every
    // line passed. Otherwise the passed ones are what remains: 7 lines with 1 failed and 2 skipped
    // print "4 passed, 1 failed, 2 skipped".
    if (failed_ == 0) {
      fmt::print("check: all {} passed\n", lines_);
    } else {
      fmt::print("check: {} passed, {} failed, {} skipped\n", lines_ - failed_ - skipped_, failed_,
                 skipped_);
    }
    std::fflush(stdout);
    return failed_ == 0 ? 0 : 1;
  }

 private:
  void Line(std::string_view what, std::string_view result) {
    ++lines_;
    fmt::print("check {}: {}\n", what, result);
    // Flushed line by line, so the results so far are visible while the next check blocks.
    std::fflush(stdout);
  }
  int lines_ = 0;
  int failed_ = 0;
  int skipped_ = 0;
};

// A table the service uses, the privileges it needs there and the statements that use them.
struct TableUse {
  std::string table;
  // Only printed in the table's line; what is tested is whether the statements below can be
  // prepared.
  std::vector<std::string_view> privileges;
  std::vector<std::string> statements;
};

// The create_room entry is there in every mode; the other two depend on the recorder block being
// present, which the caller passes separately from `r`.
std::vector<TableUse> TablesOfTheMode(const config::EntityRecorder& r, bool has_recorder) {
  std::vector<TableUse> uses{{"create_room", {"INSERT"}, {models::InsertRowsStatement(1)}}};
  if (has_recorder && r.ExactlyOnce()) {
    // The table name comes from the configuration, so it is quoted before it goes into SQL text.
    const std::string t = recording::QuoteIdentifier(r.OffsetsTable);
    uses.push_back(
        {r.OffsetsTable,
         {"SELECT", "INSERT", "UPDATE"},
         {fmt::format("SELECT kafka_partition, next_offset FROM {} WHERE consumer_group=? AND "
                      "topic=?",
                      t),
          fmt::format("INSERT INTO {} (consumer_group, topic, kafka_partition, next_offset, "
                      "updated_at) VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP(6))",
                      t),
          fmt::format("UPDATE {} SET next_offset=?, updated_at=CURRENT_TIMESTAMP(6) WHERE "
                      "consumer_group=? AND topic=? AND kafka_partition=? AND next_offset=?",
                      t)}});
  }
  if (has_recorder && !r.DeadLetterTable.empty()) {
    // Its insert ends in an update, which reads the id, when the row is there already.
    uses.push_back({r.DeadLetterTable,
                    {"SELECT", "INSERT", "UPDATE"},
                    {recording::InsertDeadLetterStatement(r.DeadLetterTable)}});
  }
  return uses;
}

// `text` as a SQL string literal.
std::string Literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // The backslash is escaped as well as the quote, since MySQL by default reads it as an escape
    // inside a literal: a'b becomes 'a\'b'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// Prepares `statement` on the server without running it: the server checks then that its
// tables and columns exist and that the account may run it.
Error Prepare(sql::Pool& pool, const std::string& statement) {
  // A prepared statement belongs to one server session, so PREPARE and DEALLOCATE must both go
  // through this one lease.
  auto [lease, err] = pool.Take();
  if (!err.ok()) return err;
  // PREPARE takes the statement as a literal; its question marks stay placeholders, so no
  // arguments are bound.
  if (auto [r, prepare_err] = lease->Exec("PREPARE cr_check FROM " + Literal(statement), {});
      !prepare_err.ok()) {
    return prepare_err;
  }
  (void)lease->Exec("DEALLOCATE PREPARE cr_check", {});
  return {};
}

void CheckDatabase(Report& report) {
  const config::EntityMysql& m = config::conf.MysqlZhanJi;
  const std::string what = fmt::format("database {}/{} as {}", m.Addr, m.Database, m.UserName);
  db::Database database;
  const Error err = config::initMySQL(database, config::MySQLConnString(m), m.MaxOpen, m.MaxIdle);
  report.Outcome(what, err);
  // The tables are walked even after a failed login, so that each still gets its line, as skipped.
  for (const TableUse& use :
       TablesOfTheMode(config::GetRecorder(), config::conf.Recorder.has_value())) {
    const std::string table =
        fmt::format("table {} ({})", use.table, fmt::join(use.privileges, ", "));
    if (!err.ok()) {
      report.Skipped(table, "no database");
      continue;
    }
    Error first;
    for (const std::string& statement : use.statements) {
      // Stops at the first refusal, which becomes the table's single result; with none, `first`
      // stays ok.
      if (first = Prepare(*database.DB, statement); !first.ok()) break;
    }
    report.Outcome(table, first);
  }
  // The pool may be null when the login failed.
  if (database.DB) (void)database.DB->Close();
}

void CheckKafka(Report& report) {
  const config::KafkaConfig& k = config::GetKafka();
  const std::string brokers = fmt::format("brokers {}", fmt::join(k.Brokers, ","));
  // One answer serves both the broker line and the topic lookup below.
  auto [view, err] = kafka::DescribeCluster(k.Brokers, kBrokerBound);
  report.Outcome(brokers, err, fmt::format("{} in the cluster", view.brokers));
  const std::string topic = fmt::format("topic {}", k.TopicWithdrawal);
  // An empty name is a failure whether or not a broker answered, so it is tested before the skip.
  if (k.TopicWithdrawal.empty()) {
    report.Failed(topic, "kafka.topic_withdrawal is empty");
  } else if (!err.ok()) {
    report.Skipped(topic, "no broker answered");
  } else if (auto it = view.topics.find(k.TopicWithdrawal); it == view.topics.end()) {
    report.Failed(topic, "not on the cluster; create it before the service starts");
  } else {
    report.Ok(topic, fmt::format("{} partitions", it->second));
  }
  // Only the name is checked, so this line does not depend on the brokers having answered.
  const std::string group = fmt::format("group {}", k.GroupID);
  if (k.GroupID.empty()) {
    report.Failed(group, "kafka.groupid is empty");
  } else {
    report.Ok(group, "not joined");
  }
}

}  // namespace

int Check(const Options& options) {
  Report report;
  const Error conf_err = InitConfig(options);
  if (conf_err.ok()) {
    report.Ok("configuration");
  } else {
    report.Failed("configuration", "the faults above");
  }
  // Runs after a configuration fault too, with whatever values the configuration then holds.
  CheckDatabase(report);
  CheckKafka(report);
  return report.Finish();
}

}  // namespace cr::service
