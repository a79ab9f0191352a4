// Producer of the fault harness: creates a topic and streams create-room messages into it at a
// steady rate, with hostile ("poison") messages spread evenly among them.
//
//   faults_produce topic STACK_ENV TOPIC                          creates TOPIC, 4 partitions
//   faults_produce stream STACK_ENV TOPIC MESSAGES RATE [POISON [FIRST [KINDS]]]  streams into it
//
// RATE messages per second, poison ones included. The well-formed messages carry the recordids
// FIRST..FIRST+MESSAGES-1 (FIRST defaults to 1); recordid r goes to partition (r - 1) % 4, poison
// or not between them, so that streams of consecutive ranges spread like one and the harness can
// tell a recordid's partition. Poison message j goes to partition j % 4 and carries a recordid
// from kPoisonBase on, where it carries one at all. KINDS `mixed` (the default) spreads every kind
// of hostile message below; `undecodable` only the small ones that do not decode (no row, one
// decode-failure line each; none of 1 MiB). The producer is idempotent with acks from all
// replicas, so a broker that goes away mid-stream makes it wait and resend, never write a message
// twice.
//
// On success prints shell assignments for the harness and exits 0:
//   VALID=<n>           well-formed messages, one row each
//   POISON_ROW=<n>      hostile messages that the decoding rules still accept: one row each
//   POISON_DECODE=<n>   messages that do not decode: no row, one decode-failure line each
//   POISON_REJECT=<n>   messages whose row the table refuses (a region longer than 32
//                       characters): no row, one rejection line each
//   POISON_ROW_IDS=<id,...>, POISON_NOROW_IDS=<id,...>  the poison recordids that must have
//                       one row, and those that must have none
// Exits 1 with a line on standard error when a message cannot be delivered.
#include <fmt/format.h>
#include <librdkafka/rdkafkacpp.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/create_room.h"
#include "tests/integration/stack.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPartitions = 4;
constexpr std::int64_t kPoisonBase = 2'000'000'000;
// A value as large as the broker's default limit on one record batch (1 MiB + 12 bytes) lets
// through once the batch's own framing is counted.
constexpr std::size_t kLargeValue = 1'048'000;

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "faults_produce: {}\n", what);
  std::exit(1);
}

enum class Outcome { kRow, kDecode, kReject };

// One kind of hostile message: how many of every 1,000, what the service must do with it, and
// its value for recordid `id`.
struct PoisonKind {
  int per_thousand;
  Outcome outcome;
  std::string (*make)(std::int64_t id);
};

std::string Json(std::int64_t id, const std::string& members) {
  return fmt::format(R"({{"recordid":"{}","region":"eu",{}}})", id, members);
}

std::string Padded(std::int64_t id, const std::string& member, char fill) {
  std::string head = fmt::format(R"({{"recordid":"{}","{}":")", id, member);
  return head + std::string(kLargeValue - head.size() - 2, fill) + "\"}";
}

const PoisonKind kPoison[] = {
    // Not one well-formed JSON value.
    {135, Outcome::kDecode,
     [](std::int64_t id) { return Json(id, R"("hashcode":"h")").substr(0, 30); }},
    {80, Outcome::kDecode, [](std::int64_t id) { return Json(id, R"("hashcode":"h")") + " x"; }},
    {40, Outcome::kDecode, [](std::int64_t) { return std::string(); }},
    {40, Outcome::kDecode, [](std::int64_t id) { return fmt::format("\x01\xFE{}\xFF{{", id); }},
    // A member that is not a string.
    {140, Outcome::kDecode, [](std::int64_t id) { return Json(id, R"("clubid":101)"); }},
    {40, Outcome::kDecode, [](std::int64_t id) { return Json(id, R"("tmEnd":{"at":"x"})"); }},
    {40, Outcome::kDecode, [](std::int64_t id) { return Json(id, R"("gameid":true)"); }},
    {40, Outcome::kDecode, [](std::int64_t id) { return Json(id, R"("roomkey":["1"])"); }},
    // The literal null, and other top-level values that are not an object.
    {100, Outcome::kDecode, [](std::int64_t) { return std::string("null"); }},
    {30, Outcome::kDecode, [](std::int64_t id) { return fmt::format(R"("{}")", id); }},
    {30, Outcome::kDecode,
     [](std::int64_t id) { return fmt::format("[{}]", Json(id, R"("hashcode":"h")")); }},
    {30, Outcome::kDecode, [](std::int64_t id) { return std::to_string(id); }},
    // A 1 MiB value that is an unterminated string.
    {5, Outcome::kDecode,
     [](std::int64_t id) {
       std::string v = Padded(id, "hashcode", 'q');
       return v.substr(0, v.size() - 2);
     }},
    // Invalid UTF-8 of every sort and unpaired surrogate escapes: each becomes U+FFFD.
    {30, Outcome::kRow, [](std::int64_t id) { return Json(id, "\"hashcode\":\"a\xFF\xFE z\""); }},
    {30, Outcome::kRow,
     [](std::int64_t id) { return Json(id, "\"hashcode\":\"over\xC0\xAF\xE0\x80\xAF\""); }},
    {30, Outcome::kRow,
     [](std::int64_t id) { return Json(id, "\"hashcode\":\"sur\xED\xA0\x80\xED\xBF\xBF\""); }},
    {20, Outcome::kRow,
     [](std::int64_t id) {
       return Json(id, "\"createkey\":\"big\xF4\x90\x80\x80\xF8\x88\x80\x80\x80\"");
     }},
    {20, Outcome::kRow, [](std::int64_t id) { return Json(id, "\"tmEnd\":\"cut\xE2\x82\""); }},
    {20, Outcome::kRow,
     [](std::int64_t id) { return Json(id, R"("tmstart":"\ud800 \udfff \ud83d")"); }},
    // 1 MiB values: plain text, and invalid bytes that grow threefold as U+FFFD.
    {3, Outcome::kRow, [](std::int64_t id) { return Padded(id, "hashcode", 'a'); }},
    {2, Outcome::kRow, [](std::int64_t id) { return Padded(id, "createkey", '\xFF'); }},
    // Rows the table refuses: a region longer than its 32 characters.
    {90, Outcome::kReject,
     [](std::int64_t id) {
       return fmt::format(R"({{"recordid":"{}","region":"{}"}})", id,
                          std::string(33 + id % 200, 'r'));
     }},
    {5, Outcome::kReject,
     [](std::int64_t id) {
       std::string v = Padded(id, "region", 'r');
       return v;
     }},
};

// The kinds in one round of 1,000, in an order that spreads each kind over the round; with
// `undecodable_only`, the round keeps only the undecodable kinds of small values.
std::vector<const PoisonKind*> PoisonRound(bool undecodable_only) {
  std::vector<const PoisonKind*> round;
  int total = 0;
  for (const PoisonKind& k : kPoison) total += k.per_thousand;
  if (total != 1000) Die(fmt::format("poison kinds add up to {}, not 1000", total));
  const auto kept = [&](const PoisonKind& k) {
    return !undecodable_only || (k.outcome == Outcome::kDecode && k.make(0).size() < 4096);
  };
  for (int slot = 0; slot < 1000; ++slot) {
    // Largest-remainder spreading: kind k takes the slot where its share's floor steps up.
    for (const PoisonKind& k : kPoison) {
      if ((slot + 1) * k.per_thousand / 1000 > slot * k.per_thousand / 1000 && kept(k)) {
        round.push_back(&k);
      }
    }
  }
  return round;
}

class Reports : public RdKafka::DeliveryReportCb {
 public:
  void dr_cb(RdKafka::Message& message) override {
    ++delivered_;
    if (message.err() != RdKafka::ERR_NO_ERROR && first_error_.empty()) {
      first_error_ = message.errstr();
    }
  }
  std::int64_t delivered_ = 0;
  std::string first_error_;
};

std::unique_ptr<RdKafka::Producer> MakeProducer(const std::string& brokers, Reports& reports) {
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  const std::pair<const char*, std::string> settings[] = {
      {"bootstrap.servers", brokers},
      {"client.id", "faults-produce"},
      {"enable.idempotence", "true"},
      {"acks", "all"},
      {"linger.ms", "5"},
      {"message.max.bytes", "1100000"},
      {"message.timeout.ms", "600000"},
      {"queue.buffering.max.messages", "1000000"},
  };
  for (const auto& [key, value] : settings) {
    if (conf->set(key, value, errstr) != RdKafka::Conf::CONF_OK) Die(errstr);
  }
  if (conf->set("dr_cb", &reports, errstr) != RdKafka::Conf::CONF_OK) Die(errstr);
  std::unique_ptr<RdKafka::Producer> producer(RdKafka::Producer::create(conf.get(), errstr));
  if (!producer) Die("producer: " + errstr);
  return producer;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!(mode == "topic" && argc == 4) && !(mode == "stream" && argc >= 6 && argc <= 9)) {
    Die("usage: faults_produce topic STACK_ENV TOPIC | stream STACK_ENV TOPIC MESSAGES RATE "
        "[POISON [FIRST [KINDS]]]");
  }
  auto [env, err] = cr::testing::ReadStackEnv(argv[2]);
  if (!err.ok()) Die(err.message());
  const std::string topic = argv[3];
  if (mode == "topic") {
    if (cr::Error e = cr::testing::CreateTopic(env, topic, kPartitions); !e.ok()) Die(e.message());
    return 0;
  }
  const std::int64_t valid = std::atoll(argv[4]);
  const double rate = std::atof(argv[5]);
  const std::int64_t poison = argc > 6 ? std::atoll(argv[6]) : 0;
  const std::int64_t first = argc > 7 ? std::atoll(argv[7]) : 1;
  const std::string kinds = argc > 8 ? argv[8] : "mixed";
  if (valid < 0 || poison < 0 || rate <= 0 || first < 1 ||
      (kinds != "mixed" && kinds != "undecodable")) {
    Die("MESSAGES and POISON must be >= 0, RATE > 0, FIRST >= 1, KINDS mixed or undecodable");
  }

  Reports reports;
  std::unique_ptr<RdKafka::Producer> producer = MakeProducer(env.kafka_brokers, reports);
  const std::vector<const PoisonKind*> round = PoisonRound(kinds == "undecodable");

  std::int64_t counts[3] = {0, 0, 0};
  std::int64_t next_valid = first;
  const std::int64_t total = valid + poison;
  const auto start = Clock::now();
  for (std::int64_t i = 0; i < total; ++i) {
    // Poison message j sits where the even spread of `poison` over `total` steps up.
    const bool is_poison = poison > 0 && (i + 1) * poison / total > i * poison / total;
    std::string value;
    std::int64_t partition = 0;
    if (is_poison) {
      const std::int64_t j = i * poison / total;
      const PoisonKind& kind = *round[j % round.size()];
      value = kind.make(kPoisonBase + j);
      ++counts[static_cast<int>(kind.outcome)];
      partition = j % kPartitions;
    } else {
      partition = (next_valid - 1) % kPartitions;
      value = cr::testing::CreateRoomMessage(next_valid++);
    }
    for (;;) {
      const RdKafka::ErrorCode code = producer->produce(
          topic, static_cast<std::int32_t>(partition), RdKafka::Producer::RK_MSG_COPY, value.data(),
          value.size(), nullptr, 0, 0, nullptr);
      if (code == RdKafka::ERR_NO_ERROR) break;
      if (code != RdKafka::ERR__QUEUE_FULL) Die("produce: " + RdKafka::err2str(code));
      producer->poll(10);
    }
    producer->poll(0);
    // Hold the steady rate: message i is due i / rate seconds after the start.
    const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>((i + 1) / rate));
    if (due > Clock::now()) std::this_thread::sleep_until(due);
  }
  if (producer->flush(600'000) != RdKafka::ERR_NO_ERROR) {
    Die("flush: messages still queued after 600 s");
  }
  if (!reports.first_error_.empty()) Die("delivery: " + reports.first_error_);
  if (reports.delivered_ != total) {
    Die(fmt::format("{} of {} delivery reports", reports.delivered_, total));
  }

  // Which poison recordids must have a row: the kinds of Outcome::kRow, by position in the round.
  std::string row_ids, norow_ids;
  for (std::int64_t j = 0; j < poison; ++j) {
    std::string& list = round[j % round.size()]->outcome == Outcome::kRow ? row_ids : norow_ids;
    list += fmt::format("{}{}", list.empty() ? "" : ",", kPoisonBase + j);
  }
  fmt::print("VALID={}\nPOISON_ROW={}\nPOISON_DECODE={}\nPOISON_REJECT={}\n", valid,
             counts[static_cast<int>(Outcome::kRow)], counts[static_cast<int>(Outcome::kDecode)],
             counts[static_cast<int>(Outcome::kReject)]);
  fmt::print("POISON_ROW_IDS={}\nPOISON_NOROW_IDS={}\n", row_ids, norow_ids);
  return 0;
}
