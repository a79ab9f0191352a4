/*
 * Runs a Kafka consumer on the calling thread: it makes a client, retrying while the cluster can't
 * be reached, then polls it and hands each message to a handler. The handler's result decides
 * whether the offset is marked and whether the message goes back for another try through
 * Redelivery, which works on the client's partitions between polls. Cancelling the context ends
 * the loop, and the client is then closed unless it failed fatally.
 */
#include "config/kafka.h"

#include <algorithm>
#include <utility>

#include "config/apiconf.h"
#include "logs/logs.h"
#include "pipeline/client_lines.h"
#include "pipeline/partitions.h"
#include "pipeline/redelivery.h"
#include "platform/base/printf.h"
#include "platform/base/textform.h"

namespace cr::config {
namespace {

using pipeline::Clock;
using pipeline::Connection;
using pipeline::ConsumerObserver;
using pipeline::HandleResult;
using pipeline::kMaxWait;
using pipeline::MessageHandler;
using pipeline::Redelivery;
using std::chrono::milliseconds;

constexpr std::chrono::seconds kFirstCreateRetry{1};
constexpr std::chrono::seconds kMaxCreateRetry{30};
constexpr std::chrono::seconds kProbeTimeout{30};

// Creates the client, trying again while the cluster is unreachable.
Connection Connect(const std::string& topic, const Context& ctx, const kafka::Options& base = {}) {
  auto pause = std::chrono::duration_cast<milliseconds>(kFirstCreateRetry);
  for (;;) {
    auto [client, err] = getKafkaConsumer(topic, ctx, base);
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
    // The pauses run 1, 2, 4, 8, 16 and then 30 s, since 32 is cut to the maximum.
    pause = std::min(pause * 2, std::chrono::duration_cast<milliseconds>(kMaxCreateRetry));
  }
}

}  // namespace

Result<std::unique_ptr<kafka::ConsumerGroup>> getKafkaConsumer(const std::string& topic,
                                                               const Context& ctx) {
  return getKafkaConsumer(topic, ctx, {});
}

Result<std::unique_ptr<kafka::ConsumerGroup>> getKafkaConsumer(const std::string& topic,
                                                               const Context& ctx,
                                                               kafka::Options options) {
  const KafkaConfig& kc = GetKafka();
  // The fields set here replace whatever the caller passed in; its other options go through
  // unchanged.
  options.brokers = kc.Brokers;
  options.group_id = kc.GroupID;
  options.topics = {topic};
  options.probe_timeout = kProbeTimeout;
  options.instance_id = GetRecorder().InstanceID;
  auto [client, err] = kafka::ConsumerGroup::Create(options, ctx);
  if (err.ok()) return {std::move(client), Error()};
  if (err.code() == kafka::kInvalidConfig) {
    return {nullptr, Error(Sprintf("kafka consumer config invalidate. config: %v. err: %v",
                                   kafka::SettingsText(options), err.message()),
                           err.code())};
  }
  // The kind has to be passed on along with the code: Connect calls transient() on this error to
  // choose between retrying and giving up.
  return {nullptr, Error(Sprintf("create kafka consumer error: %s, config: %v", err.message(), kc),
                         err.code(), err.kind())};
}

pipeline::LoopEnd StartKafkaConsumer(const std::string& consumerName, const std::string& topic,
                                     const Context& ctx, const MessageHandler& msgHandle,
                                     ConsumerObserver* observer) {
  logs::Info(Sprintf("[%s] starts up kafka consumer...", consumerName));
  auto [client, stopped] = Connect(topic, ctx);
  // Connect has already logged a failure that ended the retries, so just a stop gets a line here.
  if (!client) {
    if (stopped) logs::Info(Sprintf("[%s] stop kafka consumer...", consumerName));
    return {};
  }
  for (const std::string& missing : client->MissingTopics()) {
    logs::Error(
        Sprintf("[%s] kafka topic %s not found at start: it is read once it exists and "
                "the client's next metadata refresh (up to 10 minutes) has seen it",
                consumerName, missing));
  }

  auto report = [&](const Error& err) {
    if (!err.ok()) {
      logs::Error(Sprintf("[%s] kafka consumer error: %s", consumerName, err.message()));
    }
  };
  Redelivery redelivery;
  pipeline::GroupPartitions partitions(*client);
  {
    // Poll may be waiting when the stop comes, so the callback wakes it. It is registered before
    // the first Done() check, so a stop can't slip in between, and the inner block destroys `wake`
    // before Close runs.
    auto wake = ctx.OnCancel([&client] { client->Wake(); });
    while (!ctx.Done() && client->Fatal().ok()) {
      // Partitions whose backoff is over are resumed before the poll, and the returned wait limits
      // the poll so that the next retry isn't held up.
      auto [wait, resume_err] = redelivery.ResumeDue(partitions, Clock::now(), kMaxWait);
      report(resume_err);
      if (observer) observer->Turned(*client);
      kafka::Event event = client->Poll(wait);
      if (auto* msg = std::get_if<kafka::ConsumedMessage>(&event)) {
        const auto start = observer ? Clock::now() : Clock::time_point();
        const HandleResult result = msgHandle(*msg);
        if (observer) observer->Handled(*msg, result, Clock::now() - start);
        const auto& [mark, err, wrote, counts] = result;
        if (!err.ok()) {
          logs::Error(Sprintf("[%v] handle error: %s", client->Describe(), err.message()));
        }
        if (mark) report(client->Mark(msg->topic, msg->partition, msg->offset));
        // Just an error without a mark sends the message back. A marked message with an error is
        // logged and done, and one with neither counts as handled although its offset isn't
        // marked.
        if (!mark && !err.ok()) {
          report(redelivery.GiveBack(partitions, *msg, Clock::now(), err.transient()));
        } else {
          redelivery.Handled(*msg, wrote, Clock::now());
        }
      } else if (auto* err = std::get_if<Error>(&event)) {
        // A fatal error also ends the loop and is dealt with by EndOnFatal below, so reporting it
        // here would log it twice.
        if (client->Fatal().ok()) report(*err);
      } else if (auto* note = std::get_if<kafka::RebalanceNotification>(&event)) {
        logs::Info(Sprintf("[%s] kafka consumer rebalance: %v", consumerName, note));
        if (note->kind != kafka::RebalanceNotification::kStart) redelivery.Keep(partitions);
        if (observer) observer->Rebalanced(*note);
      } else if (auto* resumed = std::get_if<kafka::CommitsResumed>(&event)) {
        pipeline::LogCommitsResumed(consumerName, *resumed);
      }
    }
  }

  // Checked before the stop line, because this return skips Close: no final commit is tried on a
  // client that failed fatally.
  if (const Error& fatal = client->Fatal(); !fatal.ok()) {
    return pipeline::EndOnFatal(consumerName, fatal);
  }
  logs::Info(Sprintf("[%s] stop kafka consumer...", consumerName));
  if (Error err = client->Close(); !err.ok()) {
    logs::Errorf("[%s] stop kafka consumer error: %s", consumerName, err.message());
    return {pipeline::LoopEnd::kCloseFailed, err};
  }
  return {pipeline::LoopEnd::kClosed, Error()};
}

pipeline::Connection ConnectKafkaConsumer(const std::string& topic, const Context& ctx,
                                          const kafka::Options& base) {
  return Connect(topic, ctx, base);
}

}  // namespace cr::config
