/*
 * Checks how YAML text becomes a ConfAPI record and what the helpers around that record return.
 * Block comments are stripped first, then the decoder fills the record and reports faults by line
 * and key, and Summary renders the result for comparison. The decoding tests use local records and
 * share nothing. The run mode test writes the global conf and clears it again, and the password
 * test works on real files in a temporary directory of its own.
 */
#include "config/apiconf.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

namespace cr::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each row pairs a text with what must be left of it. A removed comment leaves nothing behind, not
// even a space, and quotes give no protection: the comment inside the quoted password goes too.
TEST(StripBlockComments, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"listen: 80/**/80\n", "listen: 8080\n"},
      {"/* a note */\nlisten: 1\n", "\nlisten: 1\n"},
      {"a: 1 /* spans\n  two lines */ b\n", "a: 1  b\n"},
      {"pwd: \"se/* hidden */cret\"\n", "pwd: \"secret\"\n"},
      {"/* x */ y /* z */", " y "},
      // A body holding any of ( ) * / is no comment for the pattern.
      {"a /* (kept) */", "a /* (kept) */"},
      {"a /* 2*3 */", "a /* 2*3 */"},
      {"a /* x/y */", "a /* x/y */"},
      {"a /*/ b */", "a /*/ b */"},
      // Matching starts again after each removal and never overlaps.
      {"/* (x) /* y */", "/* (x) "},
      {"/**/*/", "*/"},
      {"/* open", "/* open"},
      {std::string("\xff/*\xfe\0*/z", 8), "\xffz"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripBlockComments(c.in, nullptr), c.want) << c.in;
}

Error decode(std::string_view text, ConfAPI& out) { return DecodeConf(text, out); }

// The values are picked for how their form is read. `0123`, `yes` and `000123` go to text fields
// and must keep their spelling, while `0x0a` goes to an integer field and becomes 10.
const char kFull[] =
    "listen: 8080\n"
    "runmode: release\n"
    "logs:\n"
    "  dir: /var/log/cr\n"
    "  file: create-room\n"
    "  level: 3\n"
    "  savefile: true\n"
    "mysql_zhanji:\n"
    "  addr: 127.0.0.1:3306\n"
    "  user: game\n"
    "  password: 0123\n"
    "  db: zhanji\n"
    "  charset: yes\n"
    "  max_open: 20\n"
    "  max_idle: 0x0a\n"
    "kafka:\n"
    "  brokers: [127.0.0.1:9092, \"10.0.0.2:9092\"]\n"
    "  groupid: g1\n"
    "  topic_withdrawal: create_room\n"
    "redis4: {addr: r4, password: p, db: 4, poolsize: 10}\n"
    "alilog: {accessKeyId: id, access_key_id: ignored}\n"
    "mongodb_user: {addrs: [m1, m2], poollimit: 5}\n"
    "ymrt: {data: {postcode: 000123}}\n";

TEST(DecodeConf, FullFileAndSummary) {
  ConfAPI c;
  ASSERT_TRUE(decode(kFull, c).ok());
  EXPECT_EQ(c.MysqlZhanJi.Password, "0123");
  EXPECT_EQ(c.MysqlZhanJi.Charset, "yes");
  EXPECT_EQ(c.MysqlZhanJi.MaxIdle, 10);
  EXPECT_THAT(c.Kafka.Brokers, ElementsAre("127.0.0.1:9092", "10.0.0.2:9092"));
  EXPECT_EQ(c.Kafka.GroupID, "g1");
  EXPECT_EQ(c.Kafka.TopicWithdrawal, "create_room");
  EXPECT_EQ(c.Redis4.DB, 4);
  EXPECT_EQ(c.AliLog.AccessKeyID, "id");
  EXPECT_THAT(c.MongoUser.Addrs, ElementsAre("m1", "m2"));
  EXPECT_EQ(c.Ymrt.Data.Postcode, "000123");
  EXPECT_EQ(Summary(c),
            " Listen:8080\n"
            " RunMode:release\n"
            " LOG:{Dir:/var/log/cr\tFile:create-room\tLevel:3\tSaveFile:true}\n"
            " Mysql_zhanji:{Addr:127.0.0.1:3306\tUserName:game\tPwd:******\tDB:zhanji\t"
            "MaxOpen:20\tMaxIdle:10}}\n");
  // An unset password gives the same six asterisks as a set one, so the text doesn't reveal
  // whether there is one. The recorder and metrics tests below cut this default summary off the
  // front of theirs.
  EXPECT_EQ(Summary(ConfAPI{}),
            " Listen:0\n RunMode:\n LOG:{Dir:\tFile:\tLevel:0\tSaveFile:false}\n"
            " Mysql_zhanji:{Addr:\tUserName:\tPwd:******\tDB:\tMaxOpen:0\tMaxIdle:0}}\n");
}

TEST(DecodeConf, EdgeCases) {
  ConfAPI c;
  // Keys are case-sensitive: `Listen` is an unknown key, skipped without a fault, so the field
  // stays 0.
  EXPECT_TRUE(decode("Listen: 80\n", c).ok());
  EXPECT_EQ(c.Listen, 0);

  c = {};
  EXPECT_TRUE(decode("listen: 80/* joined */80\n", c).ok());
  EXPECT_EQ(c.Listen, 8080);

  c = {};
  // A boolean field takes `yes` as true, though the same word stays text in mysql_zhanji.charset.
  // The number 1 is refused below.
  EXPECT_TRUE(decode("logs: {savefile: yes}\n", c).ok());
  EXPECT_TRUE(c.Logs.SaveFile);
  c = {};
  EXPECT_EQ(decode("logs:\n  savefile: 1\n", c).message(),
            "line 2: logs.savefile: cannot decode the plain scalar `1` into a boolean");

  // A comment holding a parenthesis stays and becomes part of the value.
  c = {};
  EXPECT_TRUE(decode("runmode: a /* (b) */\n", c).ok());
  EXPECT_EQ(c.RunMode, "a /* (b) */");
}

TEST(DecodeConf, WrongKindNamesItsLineAndDecodesTheRest) {
  ConfAPI c;
  const Error err = decode(
      "listen: 80\n"
      "/* a comment\n   over two lines */\n"
      "mysql_zhanji:\n"
      "  addr: db:3306\n"
      "  max_open: word\n"
      "  max_idle: 5\n"
      "kafka: {groupid: g}\n",
      c);
  // The comment took two lines out of the text; the fault names the file's own line 6.
  EXPECT_EQ(err.message(),
            "line 6: mysql_zhanji.max_open: cannot decode the plain scalar `word` into an integer");
  EXPECT_EQ(c.Listen, 80);
  EXPECT_EQ(c.MysqlZhanJi.Addr, "db:3306");
  EXPECT_EQ(c.MysqlZhanJi.MaxOpen, 0);
  EXPECT_EQ(c.MysqlZhanJi.MaxIdle, 5);
  EXPECT_EQ(c.Kafka.GroupID, "g");
}

// Every key of the record with a value of the wrong kind: one fault each, every key named.
TEST(DecodeConf, WrongKindOnEveryKey) {
  // The scalars take a single value and are given a mapping; the records are sections and are
  // given a plain word. A key added to ConfAPI has to be added to the matching list, or this test
  // won't cover it.
  const std::vector<std::string> scalars = {"listen",  "runmode",     "is_fish",
                                            "sendurl", "totalpayurl", "payurl"};
  const std::vector<std::string> records = {
      "pylon",     "logs",      "redis0",       "redis4",  "redis5",  "redis7",
      "redis8",    "redis15",   "redis16",      "redis17", "redis19", "mysql_zhanji",
      "mysql_log", "mysql_ext", "mysql_shop",   "brand",   "ymrt",    "amap",
      "alioss",    "alilog",    "mongodb_user", "kafka",   "recorder"};
  std::string text;
  for (const auto& key : scalars) text += key + ": {x: 1}\n";
  for (const auto& key : records) text += key + ": scalar\n";
  ConfAPI c;
  const std::string message = decode(text, c).message();
  int line = 0;
  // Walks the lists in the order the text was built, one key per line, so the counter gives each
  // key's line: 1 for listen, 29 for recorder.
  for (const auto* keys : {&scalars, &records}) {
    for (const auto& key : *keys) {
      EXPECT_THAT(message, HasSubstr(fmt::format("line {}: {}: cannot decode", ++line, key)));
    }
  }
  // Faults are joined by line breaks with none at the end, so 29 faults hold 28 breaks. A surplus
  // fault fails here, though the substring checks above would let it pass.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n') + 1, line);

  // The same for the keys of the records the service reads.
  ConfAPI d;
  // An empty sequence is wrong for text and for a number, and the word x is wrong for a number, a
  // boolean and a list, so each value here must fail.
  const std::string nested =
      decode(
          "logs: {dir: [], file: [], level: x, savefile: x}\n"
          "mysql_zhanji: {addr: [], user: [], password: [], db: [], charset: [], max_open: x, "
          "max_idle: x, connect_timeout: x, read_timeout: x, write_timeout: x}\n"
          "kafka: {brokers: x, groupid: [], topic_withdrawal: [], minbytes: x, maxbytes: x}\n"
          "recorder: {refusal_run: x, refusal_window_ms: []}\n",
          d)
          .message();
  for (const char* key : {"logs.dir",
                          "logs.file",
                          "logs.level",
                          "logs.savefile",
                          "mysql_zhanji.addr",
                          "mysql_zhanji.user",
                          "mysql_zhanji.password",
                          "mysql_zhanji.db",
                          "mysql_zhanji.charset",
                          "mysql_zhanji.max_open",
                          "mysql_zhanji.max_idle",
                          "mysql_zhanji.connect_timeout",
                          "mysql_zhanji.read_timeout",
                          "mysql_zhanji.write_timeout",
                          "kafka.brokers",
                          "kafka.groupid",
                          "kafka.topic_withdrawal",
                          "kafka.minbytes",
                          "kafka.maxbytes",
                          "recorder.refusal_run",
                          "recorder.refusal_window_ms"}) {
    EXPECT_THAT(nested, HasSubstr(std::string(key) + ": cannot decode")) << key;
  }
}

// The recorder section: absent leaves the summary as it is; present adds one line; every key
// refuses a wrong kind or value with its line and keeps its default.
TEST(DecodeConf, RecorderSection) {
  ConfAPI absent;
  ASSERT_TRUE(decode(kFull, absent).ok());
  EXPECT_FALSE(absent.Recorder.has_value());

  ConfAPI c;
  ASSERT_TRUE(decode("recorder:\n  delivery: exactly-once\n  batch_rows: 0x100\n  workers: 4\n"
                     "  instance_id: host-a\n",
                     c)
                  .ok());
  ASSERT_TRUE(c.Recorder.has_value());
  EXPECT_TRUE(c.Recorder->ExactlyOnce());
  // Cutting off the length of a default summary leaves just the added line. This works because the
  // text sets nothing outside the recorder section. Keys not given show their defaults, and
  // batch_rows shows 0x100 as 256.
  EXPECT_EQ(Summary(c).substr(Summary(ConfAPI{}).size()),
            " Recorder:{Delivery:exactly-once\tBatchRows:256\tBatchBytes:1048576\tBatchWaitMs:20\t"
            "Workers:4\tOffsetsTable:create_room_offsets\tInstanceID:host-a\tRefusalRun:0\t"
            "RefusalWindowMs:0\tDeadLetterTable:}\n");
  ConfAPI letters;
  ASSERT_TRUE(decode("recorder: {dead_letter_table: dl_2}\n", letters).ok());
  EXPECT_TRUE(Summary(letters).ends_with("\tDeadLetterTable:dl_2}\n")) << Summary(letters);
  ConfAPI off;
  // An empty name is accepted here, while offsets_table refuses one in the table below.
  ASSERT_TRUE(decode("recorder: {dead_letter_table: \"\"}\n", off).ok());
  EXPECT_EQ(off.Recorder->DeadLetterTable, "");
  ConfAPI bare;
  // A key with no value still creates the section, filled with defaults, so its presence alone
  // doesn't turn batching on.
  ASSERT_TRUE(decode("recorder:\n", bare).ok());
  ASSERT_TRUE(bare.Recorder.has_value());
  EXPECT_FALSE(bare.Recorder->Batched());

  // The range rows sit just outside their limits: 0 and 5001 for 1 to 5000, -1 for a range from 0,
  // 65 for one up to 64. A null (`~`) for workers is reported as out of range, not as a wrong
  // kind.
  struct Case {
    std::string entry;
    std::string fault;  // after "line 3: recorder."
  } cases[] = {
      {"delivery: once", "delivery: must be at-least-once, batched or exactly-once"},
      {"delivery: [batched]", "delivery: cannot decode a sequence into text"},
      {"batch_rows: 0", "batch_rows: must be from 1 to 5000"},
      {"batch_rows: 5001", "batch_rows: must be from 1 to 5000"},
      {"batch_rows: many", "batch_rows: cannot decode the plain scalar `many` into an integer"},
      {"batch_bytes: 0", "batch_bytes: must be at least 1"},
      {"batch_wait_ms: -1", "batch_wait_ms: must be from 0 to 60000"},
      {"batch_wait_ms: \"20\"",
       "batch_wait_ms: cannot decode the quoted text `20` into an integer"},
      {"workers: 65", "workers: must be from 1 to 64"},
      {"workers: ~", "workers: must be from 1 to 64"},
      {"offsets_table: \"t; DROP TABLE x\"",
       "offsets_table: must be 1 to 64 letters, digits or underscores"},
      {"offsets_table: \"\"", "offsets_table: must be 1 to 64 letters, digits or underscores"},
      {"instance_id: {a: 1}", "instance_id: cannot decode a mapping into text"},
      {"dead_letter_table: \"dl`; DROP TABLE create_room; --\"",
       "dead_letter_table: must be 1 to 64 letters, digits or underscores"},
      {"dead_letter_table: [dl]", "dead_letter_table: cannot decode a sequence into text"},
  };
  for (const Case& k : cases) {
    ConfAPI d;
    const Error err = decode("listen: 1\nrecorder:\n  " + k.entry + "\n", d);
    // Comparing the whole message also shows that one bad entry gives exactly one fault.
    EXPECT_EQ(err.message(), "line 3: recorder." + k.fault) << k.entry;
    ASSERT_TRUE(d.Recorder.has_value());
    const EntityRecorder defaults;
    EXPECT_EQ(
        std::tie(d.Recorder->Delivery, d.Recorder->BatchRows, d.Recorder->BatchBytes,
                 d.Recorder->BatchWaitMs, d.Recorder->Workers, d.Recorder->OffsetsTable,
                 d.Recorder->InstanceID),
        std::tie(defaults.Delivery, defaults.BatchRows, defaults.BatchBytes, defaults.BatchWaitMs,
                 defaults.Workers, defaults.OffsetsTable, defaults.InstanceID))
        << k.entry;
    EXPECT_EQ(d.Recorder->DeadLetterTable, "") << k.entry;
  }
}

// An empty address and a section without a value both decode without a fault and add no summary
// line. A wrong kind leaves Listen empty as well, but returns a fault.
TEST(DecodeConf, MetricsSection) {
  struct Case {
    std::string text;
    std::string listen;
    std::string summary_line;  // after the summary without the section; empty: none
    std::string fault;
  } cases[] = {
      {"metrics:\n  listen: 127.0.0.1:9464\n", "127.0.0.1:9464",
       " Metrics:{Listen:127.0.0.1:9464}\n", ""},
      {"metrics:\n  listen: \":9464\"\n", ":9464", " Metrics:{Listen::9464}\n", ""},
      {"metrics:\n  listen: \"\"\n", "", "", ""},
      {"metrics:\n", "", "", ""},
      {"metrics:\n  listen: [127.0.0.1:9464]\n", "", "",
       "line 2: metrics.listen: cannot decode a sequence into text"},
  };
  for (const Case& k : cases) {
    ConfAPI c;
    const Error err = decode(k.text, c);
    EXPECT_EQ(err.message(), k.fault) << k.text;
    EXPECT_EQ(c.Metrics.Listen, k.listen) << k.text;
    // Without a metrics line both summaries are equally long; substr at exactly the end gives an
    // empty string, where one position further would throw.
    EXPECT_EQ(Summary(c).substr(Summary(ConfAPI{}).size()), k.summary_line) << k.text;
  }
}

TEST(DecodeConf, LargeInputs) {
  // 10 MB of unknown keys around the ones the service reads.
  std::string big = "listen: 1\n";
  // Each key carries the length of the text so far, which grows every round, so no key appears
  // twice.
  while (big.size() < 10 * 1024 * 1024) {
    big += fmt::format("unknown_{}: {}\n", big.size(), big.size());
  }
  big += "runmode: last\n";
  ConfAPI c;
  ASSERT_TRUE(decode(big, c).ok());
  EXPECT_EQ(c.Listen, 1);
  EXPECT_EQ(c.RunMode, "last");

  // A 1 MB block comment spanning many lines.
  std::string comment = "/*";
  while (comment.size() < 1024 * 1024) comment += "a long note\n";
  comment += "*/listen: 2\nrunmode: x\n";
  c = {};
  ASSERT_TRUE(decode(comment, c).ok());
  EXPECT_EQ(c.Listen, 2);

  // Nesting 100,000 levels deep is a decoding error naming its line, not a stack overflow.
  std::string deep = "listen: 3\nlogs: " + std::string(100000, '[') + std::string(100000, ']');
  c = {};
  // `logs: ` fills six columns, so column 262 holds the 256th bracket, which is level 257 once the
  // mapping around it is counted.
  EXPECT_EQ(decode(deep, c).message(), "line 2, column 262: nesting deeper than 256 levels");
  // Unlike a value of the wrong kind, this fault stores nothing: `listen: 3` from the line before
  // is dropped too.
  EXPECT_EQ(c.Listen, 0);
}

TEST(RunMode, NormalisedAndDebugMovesTheLogDirectory) {
  struct Case {
    std::string run_mode;
    std::string want;
  };
  // White space, Unicode kinds included, is trimmed at both ends but kept inside, as in `de bug`.
  // The literals are split because a hex escape takes in all hex digits after it: the D of Debug
  // would otherwise join \xA0.
  const Case cases[] = {
      {" \tDeBuG \n", "debug"},
      {"\xC2\xA0"
       "Debug",
       "debug"},  // U+00A0
      {"\xE3\x80\x80"
       "debug\xE2\x80\x82\xC2\x85",
       "debug"},  // U+3000; U+2002, U+0085
      {"\xE2\x80\x8B"
       "debug",
       "\xE2\x80\x8B"
       "debug"},  // U+200B is no white space
      {" de bug ", "de bug"},
      {" \xC2\xA0 ", ""},
  };
  for (const Case& c : cases) {
    // GetLogs may have overwritten the directory in the round before, so the whole global record
    // is reset.
    conf = {};
    conf.RunMode = c.run_mode;
    conf.Logs.Dir = "/var/log/cr";
    EXPECT_EQ(GetRunMode(), c.want) << c.run_mode;
    EXPECT_EQ(GetLogs().Dir, c.want == "debug" ? "../log" : "/var/log/cr") << c.run_mode;
    EXPECT_EQ(conf.Logs.Dir, GetLogs().Dir);  // the change is made in conf itself
  }

  conf.RunMode = "release";
  conf.Logs.Dir = "/var/log/cr";
  EXPECT_EQ(GetLogs().Dir, "/var/log/cr");
  // The mode must equal `debug`; merely beginning with it is not enough.
  conf.RunMode = "debugging";
  EXPECT_EQ(GetLogs().Dir, "/var/log/cr");
  EXPECT_EQ(&GetKafka(), &conf.Kafka);
  // conf outlives this test, so it is emptied for whatever runs next in the process.
  conf = {};
}

// The file's content less one trailing newline; faults name the key and the path, never the
// content, and leave the password empty.
TEST(ReadPasswordFile, ContentLessOneNewline) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / fmt::format("apiconf_password_{}", ::getpid());
  std::filesystem::create_directories(dir);
  // `\r\n` counts as one newline, and of two `\n` just the last goes. Spaces and NUL bytes belong
  // to the password.
  const struct {
    std::string content;
    std::string want;
  } cases[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"s3cret\n\n", "s3cret\n"},
      {" a b \n", " a b "},
      {"\n", ""},
      {"", ""},
      {std::string("n\0l\n", 4), std::string("n\0l", 3)},
  };
  for (const auto& c : cases) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read back. Binary mode keeps `\r\n` as written, and trunc clears the
    // content of the case before.
    std::ofstream(dir / "pw", std::ios::binary | std::ios::trunc) << c.content;
    EntityMysql m;
    // Set beforehand to show that the file wins over it, even when the file is empty.
    m.Password = "from-the-yaml";
    m.PasswordFile = (dir / "pw").string();
    EXPECT_TRUE(ReadPasswordFile(m).ok());
    EXPECT_EQ(m.Password, c.want) << ::testing::PrintToString(c.content);
  }

  EntityMysql none;
  none.Password = "kept";
  EXPECT_TRUE(ReadPasswordFile(none).ok());
  EXPECT_EQ(none.Password, "kept");

  for (const auto& [path, why] : {std::pair{dir / "missing", "No such file or directory"},
                                  std::pair{dir, "not a regular file"}}) {
    EntityMysql m;
    m.Password = "from-the-yaml";
    m.PasswordFile = path.string();
    EXPECT_EQ(ReadPasswordFile(m).message(),
              fmt::format("mysql_zhanji.password_file: cannot read {}: {}", path.string(), why));
    EXPECT_EQ(m.Password, "");
  }
  std::filesystem::remove_all(dir);

  // A key of the wrong kind is an ordinary fault.
  ConfAPI c;
  EXPECT_EQ(DecodeConf("mysql_zhanji:\n  password_file: [a]\n", c).message(),
            "line 2: mysql_zhanji.password_file: cannot decode a sequence into text");
}

}  // namespace
}  // namespace cr::config
