/*
 * Loads the YAML configuration into the global conf and answers questions about it. InitFile
 * drives the work: the text loses its block comments, is decoded through the Fields tables, and
 * then the database password may be replaced from its own file. The outcome is printed as a
 * summary or as the collected faults. The getters read conf, so they belong after that load;
 * GetLogs also changes it.
 */
#include "config/apiconf.h"

#include <fmt/core.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/base/utf8.h"
#include "utils/conf.h"

namespace cr::config {

ConfAPI conf;

using yaml::Field;

// Each Fields overload pairs the YAML keys of one record with its members. The std::type_identity
// argument carries only the type, so the table is chosen by overload resolution without building a
// record. The keys are the spelling used in configuration files: renaming a member is free,
// renaming a key is not.
constexpr auto Fields(std::type_identity<EntityPylon>) {
  using R = EntityPylon;
  return std::tuple{Field{"ip", &R::IP}, Field{"port", &R::Port}, Field{"app_id", &R::AppID},
                    Field{"auth_key", &R::AuthKey}};
}

constexpr auto Fields(std::type_identity<EntityLogs>) {
  using R = EntityLogs;
  return std::tuple{Field{"dir", &R::Dir}, Field{"file", &R::File}, Field{"level", &R::Level},
                    Field{"savefile", &R::SaveFile}};
}

constexpr auto Fields(std::type_identity<EntityRedis>) {
  using R = EntityRedis;
  return std::tuple{Field{"addr", &R::Addr}, Field{"password", &R::Pwd}, Field{"db", &R::DB},
                    Field{"poolsize", &R::PoolSize}};
}

constexpr auto Fields(std::type_identity<EntityMysql>) {
  using R = EntityMysql;
  return std::tuple{Field{"addr", &R::Addr},
                    Field{"user", &R::UserName},
                    Field{"password", &R::Password},
                    Field{"db", &R::Database},
                    Field{"charset", &R::Charset},
                    Field{"max_open", &R::MaxOpen},
                    Field{"max_idle", &R::MaxIdle},
                    Field{"connect_timeout", &R::ConnectTimeout},
                    Field{"read_timeout", &R::ReadTimeout},
                    Field{"write_timeout", &R::WriteTimeout},
                    Field{"password_file", &R::PasswordFile}};
}

constexpr auto Fields(std::type_identity<EntityBrand>) {
  using R = EntityBrand;
  return std::tuple{
      Field{"id", &R::ID},     Field{"tag", &R::Tag},           Field{"domain", &R::Domain},
      Field{"name", &R::Name}, Field{"userfrom", &R::Userfrom}, Field{"client", &R::Client},
      Field{"tel", &R::Tel}};
}

constexpr auto Fields(std::type_identity<Ymrtdata>) {
  using R = Ymrtdata;
  return std::tuple{Field{"ename", &R::Ename},       Field{"linkman", &R::Linkman},
                    Field{"phonenum", &R::Phonenum}, Field{"mobile", &R::Mobile},
                    Field{"email", &R::Email},       Field{"fax", &R::Fax},
                    Field{"address", &R::Address},   Field{"postcode", &R::Postcode}};
}

constexpr auto Fields(std::type_identity<EntityYmrt>) {
  using R = EntityYmrt;
  return std::tuple{Field{"cdkey", &R::Cdkey}, Field{"pwd", &R::Pwd}, Field{"data", &R::Data}};
}

constexpr auto Fields(std::type_identity<EntityAmap>) {
  return std::tuple{Field{"key", &EntityAmap::Key}};
}

constexpr auto Fields(std::type_identity<EntityAliOss>) {
  using R = EntityAliOss;
  return std::tuple{Field{"endpoint", &R::Endpoint},
                    Field{"access_key_id", &R::AccessKeyID},
                    Field{"access_key_secret", &R::AccessKeySecret},
                    Field{"bucket", &R::Bucket},
                    Field{"bucket2", &R::Buckettow},
                    Field{"bucket_url", &R::BucketUrl},
                    Field{"domain", &R::Domain},
                    Field{"domain_url", &R::DomainUrl},
                    Field{"http_head", &R::HttpHead},
                    Field{"document", &R::Document}};
}

// The keys here are in camel case, unlike the underscored ones of EntityAliOss, and must stay as
// the files spell them.
constexpr auto Fields(std::type_identity<EntityAliLog>) {
  using R = EntityAliLog;
  return std::tuple{Field{"endpoint", &R::Endpoint}, Field{"accessKeyId", &R::AccessKeyID},
                    Field{"accessKeySecret", &R::AccessKeySecret}, Field{"project", &R::Project},
                    Field{"projectOld", &R::ProjectOld}};
}

constexpr auto Fields(std::type_identity<EntityMongoDBUser>) {
  using R = EntityMongoDBUser;
  return std::tuple{Field{"addrs", &R::Addrs}, Field{"user", &R::User},
                    Field{"password", &R::Password}, Field{"database", &R::Database},
                    Field{"poollimit", &R::PoolLimit}};
}

constexpr auto Fields(std::type_identity<KafkaConfig>) {
  using R = KafkaConfig;
  return std::tuple{Field{"brokers", &R::Brokers}, Field{"groupid", &R::GroupID},
                    Field{"topic_withdrawal", &R::TopicWithdrawal}, Field{"minbytes", &R::MinBytes},
                    Field{"maxbytes", &R::MaxBytes}};
}

// The name goes into statements as written, so it is held to a plain unquoted identifier.
std::string_view TableNameFault(const std::string& name) {
  // The explicit ranges accept ASCII only, whatever the locale. The test for an empty name is
  // needed because all_of is true for an empty range. So "dead_letters2" passes, while "db.rows"
  // fails on its dot.
  const bool plain =
      !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
      });
  return plain ? std::string_view() : "must be 1 to 64 letters, digits or underscores";
}

namespace {

// Like the other rules here, returns an empty view for a good value and otherwise a view of a
// string literal, which stays valid after the call. The words must match those in EntityRecorder:
// Batched() is true for everything but "at-least-once", so a misspelt mode would count as batched.
std::string_view DeliveryMode(const std::string& v) {
  if (v == "at-least-once" || v == "batched" || v == "exactly-once") return {};
  return "must be at-least-once, batched or exactly-once";
}
std::string_view BatchRows(const std::int64_t& n) {
  return n >= 1 && n <= 5000 ? std::string_view() : "must be from 1 to 5000";
}
std::string_view BatchBytes(const std::int64_t& n) {
  return n >= 1 ? std::string_view() : "must be at least 1";
}
std::string_view BatchWaitMs(const std::int64_t& n) {
  return n >= 0 && n <= 60000 ? std::string_view() : "must be from 0 to 60000";
}
std::string_view Workers(const std::int64_t& n) {
  return n >= 1 && n <= 64 ? std::string_view() : "must be from 1 to 64";
}
// Empty turns the dead-letter table off; any other name is held to TableNameFault's rule.
std::string_view OptionalTableName(const std::string& name) {
  return name.empty() ? std::string_view() : TableNameFault(name);
}

}  // namespace

constexpr auto Fields(std::type_identity<EntityRecorder>) {
  using R = EntityRecorder;
  // The third argument is the rule a value must meet. The keys refusal_run and refusal_window_ms
  // have none, since zero and negative numbers carry meanings of their own there. A default set in
  // EntityRecorder should satisfy the rule given here: BatchRows starts at 500, within 1 to 5000.
  return std::tuple{Field{"delivery", &R::Delivery, &DeliveryMode},
                    Field{"batch_rows", &R::BatchRows, &BatchRows},
                    Field{"batch_bytes", &R::BatchBytes, &BatchBytes},
                    Field{"batch_wait_ms", &R::BatchWaitMs, &BatchWaitMs},
                    Field{"workers", &R::Workers, &Workers},
                    Field{"offsets_table", &R::OffsetsTable, &TableNameFault},
                    Field{"instance_id", &R::InstanceID},
                    Field{"refusal_run", &R::RefusalRun},
                    Field{"refusal_window_ms", &R::RefusalWindowMs},
                    Field{"dead_letter_table", &R::DeadLetterTable, &OptionalTableName}};
}

constexpr auto Fields(std::type_identity<EntityMetrics>) {
  return std::tuple{Field{"listen", &EntityMetrics::Listen}};
}

constexpr auto Fields(std::type_identity<ConfAPI>) {
  using R = ConfAPI;
  // Recorder is the one std::optional member, so an absent section can be told from one that is
  // present; GetRecorder and Summary both depend on that.
  return std::tuple{Field{"listen", &R::Listen},
                    Field{"runmode", &R::RunMode},
                    Field{"is_fish", &R::IsFish},
                    Field{"pylon", &R::Pylon},
                    Field{"logs", &R::Logs},
                    Field{"redis0", &R::Redis0},
                    Field{"redis4", &R::Redis4},
                    Field{"redis5", &R::Redis5},
                    Field{"redis7", &R::Redis7},
                    Field{"redis8", &R::Redis8},
                    Field{"redis15", &R::Redis15},
                    Field{"redis16", &R::Redis16},
                    Field{"redis17", &R::Redis17},
                    Field{"redis19", &R::Redis19},
                    Field{"mysql_zhanji", &R::MysqlZhanJi},
                    Field{"mysql_log", &R::MysqlLog},
                    Field{"mysql_ext", &R::MysqlExt},
                    Field{"mysql_shop", &R::MysqlShop},
                    Field{"brand", &R::Brand},
                    Field{"ymrt", &R::Ymrt},
                    Field{"amap", &R::Amap},
                    Field{"alioss", &R::AliOss},
                    Field{"alilog", &R::AliLog},
                    Field{"mongodb_user", &R::MongoUser},
                    Field{"kafka", &R::Kafka},
                    Field{"recorder", &R::Recorder},
                    Field{"metrics", &R::Metrics},
                    Field{"sendurl", &R::SendURL},
                    Field{"totalpayurl", &R::TotalPayURL},
                    Field{"payurl", &R::PayURL}};
}

namespace {

// Shown in place of any password: its length and content stay unknown.
constexpr std::string_view kPasswordMask = "******";

const RE2& blockComment() {
  // The lambda lets the options be set before the static is built, so the pattern is compiled
  // once, on the first call.
  static const RE2 re = [] {
    // Latin-1 makes every byte one character, so text that is not UTF-8 is matched as well.
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2("\\/\\*[^(\\*\\/)]*\\*\\/", options);
  }();
  return re;
}

}  // namespace

std::string StripBlockComments(std::string_view text, std::vector<yaml::LineShift>* shifts) {
  const RE2& re = blockComment();
  std::string out;
  out.reserve(text.size());
  int lines_removed = 0;
  std::size_t pos = 0;
  re2::StringPiece match;
  while (pos < text.size() && re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                       RE2::UNANCHORED, &match, 1)) {
    const std::size_t start = static_cast<std::size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    pos = start + match.size();
    const auto newlines = std::count(match.begin(), match.end(), '\n');
    if (shifts != nullptr && newlines > 0) {
      lines_removed += static_cast<int>(newlines);
      shifts->push_back({out.size(), lines_removed});
    }
  }
  out.append(text.substr(pos));
  return out;
}

Error DecodeConf(std::string_view text, ConfAPI& out) {
  std::vector<yaml::LineShift> shifts;
  // The decoder sees only the stripped text, so shifts must come from this same pass for its line
  // numbers to fit the source.
  std::string stripped = StripBlockComments(text, &shifts);
  return yaml::DecodeInto(stripped, shifts, out);
}

std::string Summary(const ConfAPI& c) {
  const EntityLogs& logs = c.Logs;
  const EntityMysql& db = c.MysqlZhanJi;
  // Doubled braces are fmt's escape for a literal one. The mask is printed even for an empty
  // password, so the summary does not reveal whether one is set.
  std::string summary = fmt::format(
      " Listen:{}\n"
      " RunMode:{}\n"
      " LOG:{{Dir:{}\tFile:{}\tLevel:{}\tSaveFile:{}}}\n"
      " Mysql_zhanji:{{Addr:{}\tUserName:{}\tPwd:{}\tDB:{}\tMaxOpen:{}\tMaxIdle:{}}}}}\n",
      c.Listen, c.RunMode, logs.Dir, logs.File, logs.Level, logs.SaveFile, db.Addr, db.UserName,
      kPasswordMask, db.Database, db.MaxOpen, db.MaxIdle);
  if (const auto& r = c.Recorder) {
    summary += fmt::format(
        " Recorder:{{Delivery:{}\tBatchRows:{}\tBatchBytes:{}\tBatchWaitMs:{}\tWorkers:{}\t"
        "OffsetsTable:{}\tInstanceID:{}\tRefusalRun:{}\tRefusalWindowMs:{}\t"
        "DeadLetterTable:{}}}\n",
        r->Delivery, r->BatchRows, r->BatchBytes, r->BatchWaitMs, r->Workers, r->OffsetsTable,
        r->InstanceID, r->RefusalRun, r->RefusalWindowMs, r->DeadLetterTable);
  }
  if (!c.Metrics.Listen.empty()) {
    summary += fmt::format(" Metrics:{{Listen:{}}}\n", c.Metrics.Listen);
  }
  return summary;
}

Error ReadPasswordFile(EntityMysql& m) {
  if (m.PasswordFile.empty()) return {};
  // Cleared before the first check, so that no failure below leaves the password from the YAML
  // file in use.
  m.Password.clear();
  const auto fault = [&m](std::string_view why) {
    // The key in the text is fixed to mysql_zhanji, the section InitFile passes in.
    return Error(
        fmt::format("mysql_zhanji.password_file: cannot read {}: {}", m.PasswordFile, why));
  };
  // Checked before the open, which would wait for a writer on a FIFO.
  std::error_code ec;
  const auto status = std::filesystem::status(m.PasswordFile, ec);
  if (ec) return fault(ec.message());
  if (status.type() != std::filesystem::file_type::regular) return fault("not a regular file");
  std::ifstream in(m.PasswordFile, std::ios::binary);
  if (!in) return fault(std::strerror(errno));
  std::string secret(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return fault("read error");
  // The "\n" has to go first, as it hides the "\r" before it: "pw\r\n" becomes "pw". Just one line
  // end is dropped, so "pw\n\n" keeps a newline.
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  m.Password = std::move(secret);
  return {};
}

Error InitFile(const std::string& path) {
  fmt::print("--init config start\n");
  const std::string text = utils::ReadTextFile(path);
  Error err = DecodeConf(text, conf);
  // Runs even after a decoding error, so one start reports both kinds of fault; when both occur,
  // their texts are joined by a newline.
  if (Error secret = ReadPasswordFile(conf.MysqlZhanJi); !secret.ok()) {
    err = Error(err.ok() ? secret.message() : err.message() + "\n" + secret.message());
  }
  if (!err.ok()) {
    fmt::print("--init config err : {}\n", err.message());
  } else {
    fmt::print("{}--init config end\n", Summary(conf));
  }
  // The lines are the operator's report of the start-up: they must not wait in a buffer.
  std::fflush(stdout);
  return err;
}

// The result can be dropped because InitFile has already printed any fault.
void Init(std::string_view tag) { (void)InitFile(utils::GetConfPath(fmt::format("{}.yaml", tag))); }

std::string GetRunMode() {
  // Works on a copy, so conf.RunMode keeps its spelling: " Debug " yields "debug". Only A to Z are
  // changed, which leaves the bytes of other UTF-8 characters intact.
  std::string lower(TrimUnicodeSpace(conf.RunMode));
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return lower;
}

// The summary printed by InitFile comes before this change, so in debug mode it still shows the
// directory from the file. Calling again sets the same value.
const EntityLogs& GetLogs() {
  if (GetRunMode() == "debug") {
    conf.Logs.Dir = "../log";
    if (ostype == "windows") conf.Logs.Dir = "..\\log";
  }
  return conf.Logs;
}

const KafkaConfig& GetKafka() { return conf.Kafka; }

const EntityRecorder& GetRecorder() {
  // Static because a reference to it is returned and must outlive the call.
  static const EntityRecorder kDefaults;
  return conf.Recorder ? *conf.Recorder : kDefaults;
}

}  // namespace cr::config
