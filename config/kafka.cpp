#include "config/kafka.h"

#include <algorithm>
#include <map>
#include <thread>
#include <utility>

#include "config/apiconf.h"
#include "logs/logs.h"
#include "platform/base/printf.h"
#include "platform/base/textform.h"

namespace cr::config {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest the loop waits in the client before looking at its own timers again; the stop is
// seen at once through Wake.
constexpr milliseconds kMaxWait{100};
constexpr milliseconds kFirstRetry{100};
constexpr milliseconds kMaxRetry{30000};
constexpr milliseconds kProbePause{1000};
constexpr std::chrono::seconds kFirstCreateRetry{1};
constexpr std::chrono::seconds kMaxCreateRetry{30};
constexpr std::chrono::seconds kProbeTimeout{30};

// Partitions whose message the handler gave back, each paused until its backoff has passed.
//
// A partition given back for a failure that trying again later may mend (a lost connection, a
// server down: the error is transient) waits for the outage to end, not only for its backoff:
// the first message handled with a write resumes every such partition at once, and while none
// of them is being tried, the one due first is tried after kProbePause, so that the end of an
// outage is seen within about that however long the backoffs have grown.
class Redelivery {
 public:
  // Rewinds the message's partition to it and pauses the partition for the next backoff.
  Error GiveBack(kafka::ConsumerGroup& client, const kafka::ConsumedMessage& msg,
                 Clock::time_point now, bool outage) {
    auto [it, fresh] = pending_.try_emplace({msg.topic, msg.partition});
    Retry& retry = it->second;
    retry.backoff = fresh ? kFirstRetry : std::min(retry.backoff * 2, kMaxRetry);
    retry.due = now + retry.backoff;
    retry.paused = true;
    retry.outage = outage;
    if (outage && probe_due_ == Clock::time_point{}) probe_due_ = now + kProbePause;
    if (Error err = client.Rewind(msg.topic, msg.partition, msg.offset); !err.ok()) return err;
    return client.Pause(msg.topic, msg.partition);
  }

  // The message was handled: the partition's backoff starts afresh. `wrote`: the handler wrote
  // to the database, so every partition waiting for an outage to end is due now.
  void Handled(const kafka::ConsumedMessage& msg, bool wrote, Clock::time_point now) {
    pending_.erase({msg.topic, msg.partition});
    if (!wrote) return;
    for (auto& [key, retry] : pending_) {
      if (retry.outage) retry.due = std::min(retry.due, now);
    }
    probe_due_ = {};
  }

  // After the outcome of a rebalance: drops the retries of partitions no longer held. (Between a
  // rebalance's start and its outcome nothing is held, and the retries wait for the outcome.)
  void Keep(const kafka::ConsumerGroup& client) {
    std::erase_if(pending_, [&](const auto& e) { return !client.Holds(e.first.first, e.first.second); });
  }

  // Resumes the held partitions whose backoff has passed, and the probe's; gives the time until
  // the next one is due (at most `cap`) and the first failure to resume.
  std::pair<milliseconds, Error> ResumeDue(kafka::ConsumerGroup& client, Clock::time_point now,
                                           milliseconds cap) {
    Probe(client, now);
    Error first;
    milliseconds wait = cap;
    for (auto& [key, retry] : pending_) {
      if (!retry.paused || !client.Holds(key.first, key.second)) continue;
      if (retry.due <= now) {
        retry.paused = false;
        if (Error err = client.Resume(key.first, key.second); !err.ok() && first.ok()) first = err;
      } else {
        wait = std::min(wait, std::chrono::ceil<milliseconds>(retry.due - now));
      }
    }
    if (probe_due_ != Clock::time_point{}) {
      wait = std::min(wait, std::max(milliseconds(0),
                                     std::chrono::ceil<milliseconds>(probe_due_ - now)));
    }
    return {wait, first};
  }

 private:
  struct Retry {
    milliseconds backoff{0};
    Clock::time_point due;
    bool paused = false;  // false once resumed and waiting for the message again
    bool outage = false;  // given back for a transient failure
  };

  // When the probe is due and every partition waiting for an outage is paused, makes the one due
  // first due now. No probe is due while no partition waits for an outage.
  void Probe(const kafka::ConsumerGroup& client, Clock::time_point now) {
    if (probe_due_ == Clock::time_point{} || now < probe_due_) return;
    Retry* earliest = nullptr;
    bool waiting = false;
    for (auto& [key, retry] : pending_) {
      if (!retry.outage || !client.Holds(key.first, key.second)) continue;
      waiting = true;
      if (!retry.paused) return;  // one is being tried already
      if (!earliest || retry.due < earliest->due) earliest = &retry;
    }
    probe_due_ = waiting ? now + kProbePause : Clock::time_point{};
    if (earliest) earliest->due = std::min(earliest->due, now);
  }

  std::map<std::pair<std::string, std::int32_t>, Retry> pending_;
  Clock::time_point probe_due_;  // the next probe; none while no partition waits for an outage
};

// How the creation ended: a client, or none because `ctx` was cancelled while it was being tried
// (stopped), or none because the failure is not worth retrying.
struct Connection {
  std::unique_ptr<kafka::ConsumerGroup> client;
  bool stopped = false;
};

// Creates the client, trying again while the cluster is unreachable.
Connection Connect(const std::string& topic, const Context& ctx) {
  auto pause = std::chrono::duration_cast<milliseconds>(kFirstCreateRetry);
  for (;;) {
    auto [client, err] = getKafkaConsumer(topic, ctx);
    if (err.ok()) return {std::move(client)};
    // A failure that trying again cannot mend ends the task, whether or not a stop came
    // meanwhile; only a stop during the retries ends it as stopped.
    if (!err.transient()) {
      logs::Error(err.message());
      return {};
    }
    if (ctx.Done()) return {nullptr, true};
    logs::Error(err.message());
    if (ctx.WaitFor(pause)) return {nullptr, true};
    pause = std::min(pause * 2, std::chrono::duration_cast<milliseconds>(kMaxCreateRetry));
  }
}

}  // namespace

Result<std::unique_ptr<kafka::ConsumerGroup>> getKafkaConsumer(const std::string& topic,
                                                               const Context& ctx) {
  const KafkaConfig& kc = GetKafka();
  kafka::Options options{kc.Brokers, kc.GroupID, {topic}, kProbeTimeout};
  auto [client, err] = kafka::ConsumerGroup::Create(options, ctx);
  if (err.ok()) return {std::move(client), Error()};
  if (err.code() == kafka::kInvalidConfig) {
    return {nullptr, Error(Sprintf("kafka consumer config invalidate. config: %v. err: %v",
                                   kafka::SettingsText(options), err.message()),
                           err.code())};
  }
  return {nullptr, Error(Sprintf("create kafka consumer error: %s, config: %v", err.message(), kc),
                         err.code(), err.kind())};
}

void StartKafkaConsumer(const std::string& consumerName, const std::string& topic,
                        const Context& ctx, const MessageHandler& msgHandle) {
  logs::Info(Sprintf("[%s] starts up kafka consumer...", consumerName));
  auto [client, stopped] = Connect(topic, ctx);
  if (!client) {
    if (stopped) logs::Info(Sprintf("[%s] stop kafka consumer...", consumerName));
    return;
  }

  auto report = [&](const Error& err) {
    if (!err.ok()) logs::Error(Sprintf("[%s] kafka consumer error: %s", consumerName, err.message()));
  };
  Redelivery redelivery;
  {
    auto wake = ctx.OnCancel([&client] { client->Wake(); });
    while (!ctx.Done()) {
      auto [wait, resume_err] = redelivery.ResumeDue(*client, Clock::now(), kMaxWait);
      report(resume_err);
      kafka::Event event = client->Poll(wait);
      if (auto* msg = std::get_if<kafka::ConsumedMessage>(&event)) {
        auto [mark, err, wrote] = msgHandle(*msg);
        if (!err.ok())
          logs::Error(Sprintf("[%v] handle error: %s", client->Describe(), err.message()));
        if (mark) report(client->Mark(msg->topic, msg->partition, msg->offset));
        if (!mark && !err.ok()) {
          report(redelivery.GiveBack(*client, *msg, Clock::now(), err.transient()));
        } else {
          redelivery.Handled(*msg, wrote, Clock::now());
        }
      } else if (auto* err = std::get_if<Error>(&event)) {
        report(*err);
      } else if (auto* note = std::get_if<kafka::RebalanceNotification>(&event)) {
        logs::Info(Sprintf("[%s] kafka consumer rebalance: %v", consumerName, note));
        if (note->kind != kafka::RebalanceNotification::kStart) redelivery.Keep(*client);
      }
    }
  }

  logs::Info(Sprintf("[%s] stop kafka consumer...", consumerName));
  if (Error err = client->Close(); !err.ok())
    logs::Errorf("[%s] stop kafka consumer error: %s", consumerName, err.message());
}

KafkaConsumerTask KafkaConsumerTask::Start(std::string consumerName, std::string topic, Context ctx,
                                           MessageHandler msgHandle) {
  auto [done, finish] = Context::WithCancel(Context::Background());
  // Detached on purpose: the process ends when its main returns, and a close that is still
  // running then must not hold it; WaitFor is how the stop waits for it, with a bound.
  std::thread([consumerName = std::move(consumerName), topic = std::move(topic),
               ctx = std::move(ctx), msgHandle = std::move(msgHandle), finish = std::move(finish)] {
    StartKafkaConsumer(consumerName, topic, ctx, msgHandle);
    finish();
  }).detach();
  return KafkaConsumerTask(done);
}

bool KafkaConsumerTask::WaitFor(std::chrono::nanoseconds timeout) const {
  return !done_ || done_->WaitFor(timeout);
}

}  // namespace cr::config
