#include <errmsg.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/integration/stack.h"

namespace cr::testing {
namespace {

TEST(StackEnvFile, ParsesEveryKeyAndRejectsMalformedLines) {
  const std::string dir = ::testing::TempDir() + "stack_env_file";
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir + "/stack.env");
    out << "MYSQL_HOST=127.0.0.1\nMYSQL_PORT=3307\nMYSQL_USER=u\nMYSQL_PASSWORD=p=q\n"
           "MYSQL_DATABASE=d\nMYSQL_SOCKET=/s\nKAFKA_BROKERS=127.0.0.1:9\nKAFKA_HOME=/k\nJAVA=/j\n"
           "FUTURE_KEY=ignored\n";
  }
  auto [env, err] = ReadStackEnv(dir + "/stack.env");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(env.dir, dir);
  EXPECT_EQ(env.mysql_host, "127.0.0.1");
  EXPECT_EQ(env.mysql_port, 3307);
  EXPECT_EQ(env.mysql_user, "u");
  EXPECT_EQ(env.mysql_password, "p=q");
  EXPECT_EQ(env.mysql_database, "d");
  EXPECT_EQ(env.mysql_socket, "/s");
  EXPECT_EQ(env.kafka_brokers, "127.0.0.1:9");
  EXPECT_EQ(env.kafka_home, "/k");
  EXPECT_EQ(env.java, "/j");

  std::ofstream(dir + "/bad.env") << "MYSQL_HOST=h\nno equals sign\n";
  auto bad = ReadStackEnv(dir + "/bad.env");
  EXPECT_NE(bad.err.message().find("bad.env:2"), std::string::npos) << bad.err.message();
  EXPECT_FALSE(ReadStackEnv(dir + "/missing.env").err.ok());
}

TEST(StackReady, KafkaAnswersMetadataAndCreatesTopics) {
  const StackEnv env = Stack();
  auto [before, err] = FetchKafkaMetadata(env);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(before.brokers, std::vector<std::string>{env.kafka_brokers});

  const std::string topic = "stack_ready_test.topic";
  ASSERT_TRUE(CreateTopic(env, topic, 3).ok());
  auto [after, err2] = FetchKafkaMetadata(env);
  ASSERT_TRUE(err2.ok()) << err2.message();
  ASSERT_TRUE(after.topics.contains(topic));
  EXPECT_EQ(after.topics.at(topic), 3);

  Error again = CreateTopic(env, topic, 3);
  EXPECT_FALSE(again.ok());
  EXPECT_NE(again.message().find("already exists"), std::string::npos) << again.message();

  Error produced = Produce(env, topic, {{"a", "k", 2}, {"b", "", -1}});
  EXPECT_TRUE(produced.ok()) << produced.message();
  Error missing_partition = Produce(env, topic, {{"c", "", 7}}, std::chrono::seconds(5));
  EXPECT_FALSE(missing_partition.ok());
}

// Debian's librdkafka joins consumer groups with the older JoinGroup versions; the pinned broker
// must still accept them, or every consumer of the service would hang unassigned.
TEST(StackReady, KafkaConsumerGroupReceivesAndCommits) {
  const StackEnv env = Stack();
  const std::string topic = "stack_ready_test.group";
  ASSERT_TRUE(CreateTopic(env, topic, 2).ok());
  ASSERT_TRUE(ProduceValues(env, topic, {"one", "two", "three"}).ok());

  std::string errstr;
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  ASSERT_EQ(conf->set("bootstrap.servers", env.kafka_brokers, errstr), RdKafka::Conf::CONF_OK);
  ASSERT_EQ(conf->set("group.id", "stack_ready_test.group", errstr), RdKafka::Conf::CONF_OK);
  ASSERT_EQ(conf->set("auto.offset.reset", "earliest", errstr), RdKafka::Conf::CONF_OK);
  ASSERT_EQ(conf->set("enable.auto.commit", "false", errstr), RdKafka::Conf::CONF_OK);
  std::unique_ptr<RdKafka::KafkaConsumer> consumer(
      RdKafka::KafkaConsumer::create(conf.get(), errstr));
  ASSERT_TRUE(consumer) << errstr;
  ASSERT_EQ(consumer->subscribe({topic}), RdKafka::ERR_NO_ERROR);

  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<RdKafka::Message> m(consumer->consume(200));
    if (m->err() == RdKafka::ERR_NO_ERROR) {
      got.emplace_back(static_cast<const char*>(m->payload()), m->len());
    }
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"one", "three", "two"}));
  EXPECT_EQ(consumer->commitSync(), RdKafka::ERR_NO_ERROR);
  consumer->close();
}

TEST(StackReady, MariadbRunsStatementsInUtf8mb4) {
  const StackEnv env = Stack();
  auto [db, err] = CreateTestDatabase(env, "stack_ready_test.mariadb");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(db, "t_stack_ready_test_mariadb");
  auto [mysql, cerr] = ConnectMysql(env, db);
  ASSERT_TRUE(cerr.ok()) << cerr.message();

  auto [server, qerr] =
      MysqlQuery(mysql.get(), "SELECT @@character_set_server, @@collation_server");
  ASSERT_TRUE(qerr.ok()) << qerr.message();
  EXPECT_EQ(server, (std::vector<MysqlRow>{{"utf8mb4", "utf8mb4_general_ci"}}));

  ASSERT_TRUE(MysqlExec(mysql.get(), "CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(16))").ok());
  // U+1F600 takes four bytes in UTF-8: a three-byte utf8 column would reject or mangle it.
  const std::string face = "\xF0\x9F\x98\x80";
  ASSERT_TRUE(MysqlExec(mysql.get(), "INSERT INTO t VALUES (1, '" + face + "'), (2, NULL)").ok());
  auto [rows, serr] =
      MysqlQuery(mysql.get(), "SELECT id, name, CHAR_LENGTH(name) FROM t ORDER BY id");
  ASSERT_TRUE(serr.ok()) << serr.message();
  EXPECT_EQ(rows, (std::vector<MysqlRow>{{"1", face, "1"}, {"2", std::nullopt, std::nullopt}}));

  Error bad = MysqlExec(mysql.get(), "INSERT INTO t VALUES (1, 'duplicate')");
  EXPECT_EQ(bad.code(), 1062) << bad.message();
}

TEST(ScopedStack, MariadbStopsAndStartsOnTheSamePortWithTheSameData) {
  ScopedStack stack(PrivateStackDir(), "mysql");
  ASSERT_TRUE(stack.status().ok()) << stack.status().message();
  const StackEnv& env = stack.env();
  EXPECT_TRUE(env.kafka_brokers.empty());
  {
    auto [mysql, err] = ConnectMysql(env);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(MysqlExec(mysql.get(), "CREATE TABLE kept (v INT)").ok());
    ASSERT_TRUE(MysqlExec(mysql.get(), "INSERT INTO kept VALUES (42)").ok());
  }

  ASSERT_TRUE(stack.Run("mysql-stop").ok());
  auto [down, derr] = ConnectMysql(env);
  EXPECT_FALSE(derr.ok());
  // Nothing listens on the port.
  EXPECT_THAT(derr.code(), ::testing::AnyOf(CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR))
      << derr.message();

  ASSERT_TRUE(stack.Run("mysql-start").ok());
  auto [again, rerr] = ReadStackEnv(env.dir + "/stack.env");
  ASSERT_TRUE(rerr.ok()) << rerr.message();
  EXPECT_EQ(again.mysql_port, env.mysql_port);
  auto [mysql, err] = ConnectMysql(env);
  ASSERT_TRUE(err.ok()) << err.message();
  auto [rows, qerr] = MysqlQuery(mysql.get(), "SELECT v FROM kept");
  ASSERT_TRUE(qerr.ok()) << qerr.message();
  EXPECT_EQ(rows, (std::vector<MysqlRow>{{"42"}}));
}

TEST(ScopedStack, KafkaStopsAndStartsWithItsTopics) {
  ScopedStack stack(PrivateStackDir(), "kafka");
  ASSERT_TRUE(stack.status().ok()) << stack.status().message();
  const StackEnv& env = stack.env();
  EXPECT_EQ(env.mysql_port, 0);
  ASSERT_TRUE(CreateTopic(env, "kept", 2).ok());

  ASSERT_TRUE(stack.Run("kafka-stop").ok());
  EXPECT_FALSE(FetchKafkaMetadata(env, std::chrono::seconds(2)).err.ok());

  ASSERT_TRUE(stack.Run("kafka-start").ok());
  auto [metadata, err] = FetchKafkaMetadata(env);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(metadata.brokers, std::vector<std::string>{env.kafka_brokers});
  ASSERT_TRUE(metadata.topics.contains("kept"));
  EXPECT_EQ(metadata.topics.at("kept"), 2);
}

}  // namespace
}  // namespace cr::testing
