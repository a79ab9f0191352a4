#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.h"
#include "platform/yaml/yaml.h"

namespace cr::config {

// The configuration records. Every field starts at its zero value; Init fills them from the
// YAML file. Field tables (YAML key, member) live beside the decoder in apiconf.cpp.

struct EntityPylon {
  std::string IP;
  std::int64_t Port = 0;
  std::string AppID;
  std::string AuthKey;
};

struct EntityLogs {
  std::string Dir;
  std::string File;
  std::int64_t Level = 0;
  bool SaveFile = false;
};

struct EntityRedis {
  std::string Addr;
  std::string Pwd;
  std::int64_t DB = 0;
  std::int64_t PoolSize = 0;
};

struct EntityMysql {
  std::string Addr;
  std::string UserName;
  std::string Password;
  std::string Database;
  std::string Charset;
  std::int64_t MaxOpen = 0;
  std::int64_t MaxIdle = 0;
  // Seconds one connect, read or write may take; 0 keeps the default (MySQLConnString), a
  // negative value sets no bound.
  std::int64_t ConnectTimeout = 0;
  std::int64_t ReadTimeout = 0;
  std::int64_t WriteTimeout = 0;
  // A file whose content, less one trailing newline, is the password (ReadPasswordFile); empty:
  // the password is `Password`.
  std::string PasswordFile;
};

struct EntityBrand {
  std::int64_t ID = 0;
  std::string Tag;
  std::string Domain;
  std::string Name;
  std::int64_t Userfrom = 0;
  std::int64_t Client = 0;
  std::string Tel;
};

struct Ymrtdata {
  std::string Ename;
  std::string Linkman;
  std::string Phonenum;
  std::string Mobile;
  std::string Email;
  std::string Fax;
  std::string Address;
  std::string Postcode;
};

struct EntityYmrt {
  std::string Cdkey;
  std::string Pwd;
  Ymrtdata Data;
};

struct EntityAmap {
  std::string Key;
};

struct EntityAliOss {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string Bucket;
  std::string Buckettow;
  std::string BucketUrl;
  std::string Domain;
  std::string DomainUrl;
  std::string HttpHead;
  std::string Document;
};

struct EntityAliLog {
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string Project;
  std::string ProjectOld;
};

struct EntityMongoDBUser {
  std::vector<std::string> Addrs;
  std::string User;
  std::string Password;
  std::string Database;
  std::int64_t PoolLimit = 0;
};

struct KafkaConfig {
  std::vector<std::string> Brokers;
  std::string GroupID;
  std::string TopicWithdrawal;
  std::int64_t MinBytes = 0;
  std::int64_t MaxBytes = 0;

  // The default text form: {[b1 b2] group topic minbytes maxbytes}.
  friend auto TextFields(const KafkaConfig& k) {
    return std::tie(k.Brokers, k.GroupID, k.TopicWithdrawal, k.MinBytes, k.MaxBytes);
  }
};

// The `recorder` section: how messages become rows. Absent, messages are recorded one at a time
// as they come, at least once.
struct EntityRecorder {
  // "at-least-once": one row per message, autocommitted; "batched": rows written in
  // transactions of many, at least once; "exactly-once": batched, with each partition's
  // position kept in OffsetsTable in the same transaction as its rows.
  std::string Delivery = "at-least-once";
  std::int64_t BatchRows = 500;
  std::int64_t BatchBytes = 1 << 20;
  std::int64_t BatchWaitMs = 20;
  std::int64_t Workers = 1;  // recording threads; a partition is always recorded by one of them
  std::string OffsetsTable = "create_room_offsets";
  std::string InstanceID;  // the group member's static identity; empty: none
  // How refused rows are held as the table's fault: 0 keeps a setting's default, a negative
  // value turns its rule off (recording/refusal_guard.h).
  std::int64_t RefusalRun = 0;       // refusals in a row that hold; default 10
  std::int64_t RefusalWindowMs = 0;  // a run of refusals this long holds; default 10000
  // The table that keeps every message acknowledged without a row
  // (schema/create_room_dead_letters.sql); empty: none is kept.
  std::string DeadLetterTable;

  bool Batched() const { return Delivery != "at-least-once"; }
  bool ExactlyOnce() const { return Delivery == "exactly-once"; }
};

// The monitoring listener: "host:port"; empty: none.
struct EntityMetrics {
  std::string Listen;
};

struct ConfAPI {
  std::int64_t Listen = 0;
  std::string RunMode;
  std::string IsFish;
  EntityPylon Pylon;
  EntityLogs Logs;
  EntityRedis Redis0;
  EntityRedis Redis4;
  EntityRedis Redis5;
  EntityRedis Redis7;
  EntityRedis Redis8;
  EntityRedis Redis15;
  EntityRedis Redis16;
  EntityRedis Redis17;
  EntityRedis Redis19;
  EntityMysql MysqlZhanJi;
  EntityMysql MysqlLog;
  EntityMysql MysqlExt;
  EntityMysql MysqlShop;
  EntityBrand Brand;
  EntityYmrt Ymrt;
  EntityAmap Amap;
  EntityAliOss AliOss;
  EntityAliLog AliLog;
  EntityMongoDBUser MongoUser;
  KafkaConfig Kafka;
  std::optional<EntityRecorder> Recorder;
  EntityMetrics Metrics;
  std::string SendURL;
  std::string TotalPayURL;
  std::string PayURL;
};

// The process-wide configuration. Written only by Init and GetLogs on the main thread during
// start-up; read-only afterwards, so readers need no lock.
extern ConfAPI conf;

// The operating system the service is built for: "linux" or "windows".
#ifdef _WIN32
inline constexpr std::string_view ostype = "windows";
#else
inline constexpr std::string_view ostype = "linux";
#endif

// Reads "<tag>.yaml" beside the executable, strips its block comments, decodes it into `conf`
// and writes the start-up summary, or the error line, to standard output. Never fails: a
// missing or unreadable file decodes as empty; on a decoding error `conf` keeps what was
// decoded. Main thread, start-up only.
void Init(std::string_view tag);

// Init on the file at `path` (as given: a relative path is taken from the working directory)
// in place of "<tag>.yaml" beside the executable. Returns the faults it wrote, none when the
// summary was written. Main thread, start-up only.
Error InitFile(const std::string& path);

// When `m.PasswordFile` is set, replaces `m.Password` with that file's content without one
// trailing "\n" (or "\r\n"). Fails, leaving the password empty, when the file cannot be read or
// is not a regular file; the text names the key and the path, never the content. Reads the file
// once per call; blocks on the file system only.
Error ReadPasswordFile(EntityMysql& m);

// The rule of the table names of the configuration: the fault's text, or empty when `name` is 1
// to 64 letters, digits or underscores (a plain identifier, safe to put in a statement).
std::string_view TableNameFault(const std::string& name);

// `conf.RunMode` with ASCII letters lower-cased, without leading and trailing Unicode white
// space (platform/base/utf8.h: U+00A0, U+3000 and the other space separators too).
std::string GetRunMode();

// `conf.Logs`, after setting its Dir to the debug directory ("../log", or "..\log" on Windows)
// when GetRunMode() is "debug". Writes `conf`: main thread, start-up only.
const EntityLogs& GetLogs();

const KafkaConfig& GetKafka();

// `conf.Recorder`, or the defaults when the section is absent.
const EntityRecorder& GetRecorder();

// The steps of Init, for tests and tools.

// `text` without its block comments: every match of /\*[^(*/)]*\*/, left to right. When
// `shifts` is given, it receives the lines each removal took out, for naming source lines.
std::string StripBlockComments(std::string_view text, std::vector<yaml::LineShift>* shifts);

// Strips block comments from `text` and decodes it into `out`; the error holds one line per
// fault, each naming its line of `text`.
Error DecodeConf(std::string_view text, ConfAPI& out);

// The summary lines, each ending in a newline, without the start and end lines. The password
// is shown as a fixed mask; the recorder's line is there only when its section is.
std::string Summary(const ConfAPI& c);

}  // namespace cr::config
