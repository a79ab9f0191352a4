/*
 * Keeps one membership of a Kafka consumer group on librdkafka and turns what the client reports
 * into a single queue of events. Create builds the client, probes the cluster and subscribes;
 * after that the caller loops over Poll, which serves the client's callbacks and hands out one
 * event per call. Partitions come and go in OnRebalance, which keeps held_, recorded_, own_marks_
 * and paused_ in step with the client. Mark stores progress that the client commits in the
 * background, and Close commits what is left before leaving the group.
 */
#include "platform/kafka/consumer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafkacpp.h>

#include <algorithm>

namespace cr::kafka {
namespace {

// Owns the TopicPartition objects of a list handed to the client.
class PartitionList {
 public:
  PartitionList() = default;
  PartitionList(const std::string& topic, std::int32_t partition, std::int64_t offset) {
    list_.push_back(RdKafka::TopicPartition::create(topic, partition, offset));
  }
  // Frees the objects as well as the pointers, so whatever is pushed through get() belongs to this
  // list from then on.
  ~PartitionList() { RdKafka::TopicPartition::destroy(list_); }
  // A copy would hold the same raw pointers and free them a second time.
  PartitionList(const PartitionList&) = delete;
  PartitionList& operator=(const PartitionList&) = delete;

  // Given out writable because the client fills in offsets and errors in place, and Committed adds
  // its entries through it.
  std::vector<RdKafka::TopicPartition*>& get() { return list_; }
  // The first per-partition failure, or none.
  RdKafka::ErrorCode FirstError() const {
    for (const auto* tp : list_) {
      if (tp->err() != RdKafka::ERR_NO_ERROR) return tp->err();
    }
    return RdKafka::ERR_NO_ERROR;
  }

 private:
  std::vector<RdKafka::TopicPartition*> list_;
};

// Groups partitions by topic in ascending order. The sort is a precondition of InMap (binary
// search) and Minus (set difference), so a map built any other way must sort its lists too.
PartitionMap ToMap(const std::vector<RdKafka::TopicPartition*>& partitions) {
  PartitionMap map;
  for (const auto* tp : partitions) map[tp->topic()].push_back(tp->partition());
  for (auto& [topic, list] : map) std::sort(list.begin(), list.end());
  return map;
}

// The partitions of `a` that are not in `b`, topics without any left out.
PartitionMap Minus(const PartitionMap& a, const PartitionMap& b) {
  PartitionMap out;
  for (const auto& [topic, list] : a) {
    auto other = b.find(topic);
    std::vector<std::int32_t> rest;
    if (other == b.end()) {
      rest = list;
    } else {
      // Needs both lists sorted. For example {t: [0,1,2]} minus {t: [1]} gives {t: [0,2]}, and
      // minus {t: [0,1,2]} it gives an empty map.
      std::set_difference(list.begin(), list.end(), other->second.begin(), other->second.end(),
                          std::back_inserter(rest));
    }
    if (!rest.empty()) out.emplace(topic, std::move(rest));
  }
  return out;
}

bool InMap(const PartitionMap& map, const std::string& topic, std::int32_t partition) {
  auto it = map.find(topic);
  return it != map.end() && std::binary_search(it->second.begin(), it->second.end(), partition);
}

// Keeps the client's code as the error's number, so a caller can tell failures apart without
// reading the text.
Error ClientError(std::string_view what, RdKafka::ErrorCode code) {
  return Error(fmt::format("{}: {}", what, RdKafka::err2str(code)), static_cast<int>(code));
}

}  // namespace

std::string KindText(int kind) {
  switch (kind) {
    case RebalanceNotification::kStart:
      return "rebalance start";
    case RebalanceNotification::kOK:
      return "rebalance OK";
    case RebalanceNotification::kError:
      return "rebalance error";
    default:
      return "unknown";
  }
}

// Sizes the client's read-ahead for a loop that works in batches. For 65536-byte batches and 2
// workers, 16 * 2 * 65536 / 1024 asks for 2048 KiB; the floor raises that to 4096 KiB, and the
// message count then takes its own floor of 16384.
Prefetch BatchPrefetch(std::size_t batch_bytes, std::size_t workers) {
  constexpr std::size_t kBatchesPerWorker = 16;
  constexpr int kLeastMessages = 16384;
  constexpr int kLeastKiB = 4096;
  // Zero workers count as one. The batch size is capped before it is multiplied, so a huge setting
  // cannot overflow the product, and the division comes last so that batches below 1 KiB still
  // count.
  const std::size_t wanted = kBatchesPerWorker * std::max<std::size_t>(workers, 1) *
                             std::min<std::size_t>(batch_bytes, kBatchPrefetchBoundKiB * 1024ull) /
                             1024;
  Prefetch p;
  p.kbytes = static_cast<int>(std::clamp<std::size_t>(wanted, kLeastKiB, kBatchPrefetchBoundKiB));
  p.messages = std::max(p.kbytes, kLeastMessages);  // a message per KiB
  // With a single worker the default wait of Prefetch stays.
  if (workers > 1) p.fetch_wait = std::chrono::milliseconds(50);
  return p;
}

std::vector<std::pair<std::string, std::string>> Settings(const Options& options) {
  std::vector<std::pair<std::string, std::string>> settings = {
      {"bootstrap.servers", fmt::format("{}", fmt::join(options.brokers, ","))},
      {"group.id", options.group_id},
      {"security.protocol", "plaintext"},
      {"auto.offset.reset", "earliest"},
      {"partition.assignment.strategy", "range,roundrobin"},
      {"session.timeout.ms", std::to_string(kSessionTimeout.count())},
      {"heartbeat.interval.ms", "3000"},
      {"topic.metadata.refresh.interval.ms", "600000"},
      {"socket.timeout.ms", "30000"},
      {"socket.connection.setup.timeout.ms", "30000"},
      {"fetch.min.bytes", "1"},
      {"max.partition.fetch.bytes", "262144"},
      {"fetch.wait.max.ms", std::to_string(options.prefetch.fetch_wait.count())},
      // Offsets are stored only by Mark and committed in the background every second.
      {"enable.auto.offset.store", "false"},
      {"enable.auto.commit", "true"},
      {"auto.commit.interval.ms", "1000"},
      // The prefetch (see Prefetch): small for a loop that takes one message at a time.
      {"queued.min.messages", std::to_string(options.prefetch.messages)},
      {"queued.max.messages.kbytes", std::to_string(options.prefetch.kbytes)},
      // At least the largest message the client takes (message.max.bytes, 1,000,000).
      {"fetch.max.bytes", "1048576"},
      {"enable.partition.eof", "false"},
  };
  // An empty id is left out altogether; setting one makes this a static member, which the broker
  // recognises again after a restart.
  if (!options.instance_id.empty()) settings.emplace_back("group.instance.id", options.instance_id);
  return settings;
}

std::string SettingsText(const Options& options) {
  auto settings = Settings(options);
  // Going through a map sorts the settings by name, so the text does not depend on the order in
  // which Settings lists them.
  return TextForm(std::map<std::string, std::string>(settings.begin(), settings.end()));
}

// The client's callbacks. librdkafka serves rebalance, error and commit-result callbacks from
// inside consume, metadata-less polls and close, all on the caller's thread; log events come from
// its own threads and are dropped so that nothing of the client's logging reaches the service's
// output.
class ConsumerGroup::Callbacks : public RdKafka::RebalanceCb,
                                 public RdKafka::EventCb,
                                 public RdKafka::OffsetCommitCb {
 public:
  explicit Callbacks(ConsumerGroup& group) : group_(group) {}

  void rebalance_cb(RdKafka::KafkaConsumer*, RdKafka::ErrorCode err,
                    std::vector<RdKafka::TopicPartition*>& partitions) override {
    group_.OnRebalance(err, partitions);
  }

  void event_cb(RdKafka::Event& event) override {
    if (event.type() != RdKafka::Event::EVENT_ERROR) return;
    // The fatal event itself does not carry the underlying cause. RaiseFatal asks the client for
    // it and makes sure that it is reported once.
    if (event.fatal()) {
      group_.RaiseFatal();
      return;
    }
    // Read by Probe, which clears it at its start and gives up early once it is set.
    if (event.err() == RdKafka::ERR__ALL_BROKERS_DOWN) group_.all_brokers_down_ = true;
    std::string text = event.str().empty() ? RdKafka::err2str(event.err()) : event.str();
    group_.PushError(Error(std::move(text), static_cast<int>(event.err())));
  }

  void offset_commit_cb(RdKafka::ErrorCode err,
                        std::vector<RdKafka::TopicPartition*>& offsets) override {
    group_.OnCommitted(err, offsets);
  }

 private:
  // Not owned. The group owns this object through callbacks_, and its destructor closes the client
  // before either goes away.
  ConsumerGroup& group_;
};

// consumer_ is still null here. The callback object must exist first, because Create registers it
// in the configuration from which the client is made.
ConsumerGroup::ConsumerGroup(Options options)
    : options_(std::move(options)), callbacks_(std::make_unique<Callbacks>(*this)) {}

ConsumerGroup::~ConsumerGroup() {
  // Without a client there is nothing to release: Create fills queue_ and topics_ only after
  // consumer_ is set. Otherwise the order matters: Close still runs callbacks that use this
  // object, and the topic and queue handles must be given back before the member consumer_
  // destroys the client.
  if (!consumer_) return;
  (void)Close();
  for (rd_kafka_topic_t* topic : topics_) rd_kafka_topic_destroy(topic);
  if (queue_) rd_kafka_queue_destroy(queue_);
}

// Errors come in two kinds: plain ones for settings that would fail again, and transient ones for
// a client, cluster or subscription that may work on a later try. Once the group exists, an early
// return destroys it, which also closes the client if there is one.
Result<std::unique_ptr<ConsumerGroup>> ConsumerGroup::Create(const Options& options,
                                                             const Context& ctx) {
  // Settings that no retry can mend fail at once, not as transient.
  if (options.brokers.empty()) {
    return {nullptr, Error("no broker addresses given", kCreateFailed)};
  }
  if (std::ranges::any_of(options.topics, &std::string::empty)) {
    return {nullptr, Error("no topic name given", kCreateFailed)};
  }

  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  std::string errstr;
  for (const auto& [name, value] : Settings(options)) {
    if (conf->set(name, value, errstr) != RdKafka::Conf::CONF_OK) {
      return {nullptr, Error(errstr, kInvalidConfig)};
    }
  }
  std::unique_ptr<ConsumerGroup> group(new ConsumerGroup(options));
  if (conf->set("rebalance_cb", static_cast<RdKafka::RebalanceCb*>(group->callbacks_.get()),
                errstr) != RdKafka::Conf::CONF_OK ||
      conf->set("event_cb", static_cast<RdKafka::EventCb*>(group->callbacks_.get()), errstr) !=
          RdKafka::Conf::CONF_OK ||
      conf->set("offset_commit_cb", static_cast<RdKafka::OffsetCommitCb*>(group->callbacks_.get()),
                errstr) != RdKafka::Conf::CONF_OK) {
    return {nullptr, Error(errstr, kInvalidConfig)};
  }

  group->consumer_.reset(RdKafka::KafkaConsumer::create(conf.get(), errstr));
  if (!group->consumer_) {
    // The client refuses an empty group id here ("group.id" must be configured).
    if (options.group_id.empty()) return {nullptr, Error(errstr, kCreateFailed)};
    return {nullptr, Error::Transient(errstr, kCreateFailed)};
  }
  // Kept for Wake, which needs the queue that Poll waits on. This reference is released in the
  // destructor.
  group->queue_ = rd_kafka_queue_get_consumer(group->consumer_->c_ptr());

  // Comes before subscribe, so an unreachable cluster is reported without having joined the group.
  if (Error err = group->Probe(ctx); !err.ok()) return {nullptr, err};
  if (options.start_at_committed) {
    for (const std::string& topic : options.topics) {
      rd_kafka_topic_t* handle =
          rd_kafka_topic_new(group->consumer_->c_ptr(), topic.c_str(), nullptr);
      // The handles are held until the destructor runs. One that cannot be created is passed over
      // and does not fail Create.
      if (handle) group->topics_.push_back(handle);
    }
  }
  // Success only means that the request to join was taken. The partitions arrive later, through
  // OnRebalance during a Poll.
  if (auto code = group->consumer_->subscribe(options.topics); code != RdKafka::ERR_NO_ERROR) {
    auto err = ClientError("subscribe", code);
    return {nullptr, Error::Transient(err.message(), kCreateFailed)};
  }
  return {std::move(group), Error()};
}

// Asks for metadata in short slices until a broker answers, the context is cancelled, all brokers
// are reported down or the deadline passes. Between slices it serves the error callbacks, which
// would otherwise stay queued in the client. With a probe_timeout of 1200 ms and silent brokers
// the slices are 500, 500 and about 200 ms.
Error ConsumerGroup::Probe(const Context& ctx) {
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kSlice{500};
  const auto deadline = Clock::now() + options_.probe_timeout;
  all_brokers_down_ = false;
  for (;;) {
    if (ctx.Done()) {
      return Error::Transient("cancelled while reaching the kafka cluster", kCreateFailed);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The lower bound keeps a passed deadline from giving a zero or negative timeout, so a
    // probe_timeout of 0 still makes one request.
    auto slice = std::clamp(left, std::chrono::milliseconds(1), kSlice);
    RdKafka::Metadata* metadata = nullptr;
    auto code = consumer_->metadata(true, nullptr, &metadata, static_cast<int>(slice.count()));
    const std::unique_ptr<RdKafka::Metadata> owned_metadata(metadata);
    if (code == RdKafka::ERR_NO_ERROR) {
      // A topic the cluster does not know is noted here but does not fail the probe. One listed
      // with a different error counts as present.
      missing_topics_.clear();
      for (const std::string& topic : options_.topics) {
        const auto listed = [&](const RdKafka::TopicMetadata* t) {
          return t->topic() == topic && t->err() != RdKafka::ERR_UNKNOWN_TOPIC_OR_PART;
        };
        if (std::ranges::none_of(*metadata->topics(), listed)) missing_topics_.push_back(topic);
      }
      return Error();
    }
    // Serve the client's error callbacks, which tell when every broker has refused.
    const std::unique_ptr<RdKafka::Message> served(consumer_->consume(0));
    if (all_brokers_down_ || Clock::now() >= deadline) {
      // The client's own reports say why (refused, unresolvable); the request's code otherwise.
      std::vector<std::string> reasons;
      // The events are read, not removed. After a failure the group is discarded with them; after
      // a success, errors from earlier slices stay queued and the first calls of Poll return them.
      for (const auto& event : pending_) {
        if (const auto* err = std::get_if<Error>(&event)) reasons.push_back(err->message());
      }
      std::string reason =
          reasons.empty() ? RdKafka::err2str(code) : fmt::format("{}", fmt::join(reasons, "; "));
      return Error::Transient(fmt::format("kafka cluster unreachable: {}", reason), kCreateFailed);
    }
  }
}

void ConsumerGroup::PushError(Error err) { pending_.push_back(std::move(err)); }

// Reads the group's committed offsets, blocking for at most kCommittedTimeout. One failing
// partition fails the whole result, so a caller never takes an unread offset for a missing one.
CommittedOffsets ConsumerGroup::Committed(const std::vector<RdKafka::TopicPartition*>& partitions) {
  // A list of its own: the assignment's offsets must stay as they are (the committed ones).
  PartitionList list;
  for (const auto* tp : partitions) {
    list.get().push_back(RdKafka::TopicPartition::create(tp->topic(), tp->partition()));
  }
  auto code = consumer_->committed(list.get(), static_cast<int>(kCommittedTimeout.count()));
  // The call can succeed as a whole while an entry carries its own error.
  if (code == RdKafka::ERR_NO_ERROR) code = list.FirstError();
  if (code != RdKafka::ERR_NO_ERROR) return {{}, ClientError("reading committed offsets", code)};
  StartOffsets committed;
  for (const auto* tp : list.get()) {
    // A partition without a commit comes back with a negative logical offset and is left out, so
    // absence from the map means that nothing was committed.
    if (tp->offset() >= 0) committed[{tp->topic(), tp->partition()}] = tp->offset();
  }
  return {std::move(committed), Error()};
}

// Both an error event and a polled message can announce the same fatal state; the first one wins.
// fatal_ stays set, and Close relies on it to skip the commit.
void ConsumerGroup::RaiseFatal() {
  if (!fatal_.ok()) return;
  std::string reason;
  const RdKafka::ErrorCode code = consumer_->fatal_error(reason);
  if (reason.empty()) reason = RdKafka::err2str(code);
  fatal_ = Error(std::move(reason), static_cast<int>(code));
  PushError(fatal_);
}

// Reports a run of failing commits once, when it begins, instead of once a second with the
// background commits. Three failures followed by a success give one error and then one
// CommitsResumed with the count 3 and the time since the first failure.
void ConsumerGroup::OnCommitted(int err, const std::vector<RdKafka::TopicPartition*>& offsets) {
  using Clock = std::chrono::steady_clock;
  // Nothing to commit is neither a failure nor a success.
  if (err == RdKafka::ERR__NO_OFFSET) return;
  RdKafka::ErrorCode code = static_cast<RdKafka::ErrorCode>(err);
  for (const auto* tp : offsets) {
    // One failed partition makes the whole commit count as failed; the first error found is the
    // one reported.
    if (code == RdKafka::ERR_NO_ERROR) code = tp->err();
  }
  if (code != RdKafka::ERR_NO_ERROR) {
    if (failed_commits_++ == 0) {
      first_failed_commit_ = Clock::now();
      PushError(
          Error(fmt::format("committing offsets: {}", RdKafka::err2str(code)), kCommitFailed));
    }
    return;
  }
  if (failed_commits_ == 0) return;
  pending_.push_back(CommitsResumed{
      failed_commits_,
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - first_failed_commit_)});
  // Ends the run, so the next failure is reported again.
  failed_commits_ = 0;
}

// Runs inside a client call, on the thread that made it. One rebalance usually takes two calls, a
// revoke and then an assign: the first raises kStart, the second kOK or kError. Each path must
// call assign or unassign, because with a rebalance callback set the client leaves that to the
// application.
void ConsumerGroup::OnRebalance(int err, std::vector<RdKafka::TopicPartition*>& partitions) {
  auto notify = [this](int kind, PartitionMap claimed, PartitionMap released,
                       PartitionMap current) {
    pending_.push_back(
        RebalanceNotification{kind, std::move(claimed), std::move(released), std::move(current)});
  };
  auto begin = [&] {
    // The assign that follows a revoke belongs to the same rebalance. Taking the snapshot again
    // would copy the emptied held_, and the partitions kept would then be announced as newly
    // claimed.
    if (in_rebalance_) return;
    in_rebalance_ = true;
    before_rebalance_ = held_;
    notify(RebalanceNotification::kStart, {}, {}, {});
  };
  // Offsets recorded by Mark do not survive giving a partition up in the client, which starts
  // the next assignment from the committed ones; they are kept as own marks instead.
  auto give_up = [&] {
    held_.clear();
    for (const auto& [key, recorded] : recorded_) {
      // -1 marks an entry for which no offset was ever stored successfully.
      if (recorded.next < 0) continue;
      std::int64_t& mark = own_marks_[key];
      // A mark only moves forward: with 40 kept from before, a recorded 37 leaves it at 40.
      mark = std::max(mark, recorded.next);
    }
    recorded_.clear();
  };
  // The client keeps a partition's pause through giving it up, so one paused here and assigned
  // again later would never be fetched. Once given up (its fetching stopped, so that the resume
  // moves no fetch position) each paused partition is resumed in the client; `paused_` still
  // names them, and those assigned again are paused again below.
  auto lift_pauses = [&] {
    // Each partition gets a list of its own, so a failure is reported for that one and the others
    // are still resumed. paused_ is not changed here.
    for (const auto& [topic, partition] : paused_) {
      PartitionList list(topic, partition, RdKafka::Topic::OFFSET_INVALID);
      if (auto code = consumer_->resume(list.get()); code != RdKafka::ERR_NO_ERROR) {
        PushError(ClientError("resuming a partition", code));
      }
    }
  };
  auto fail = [&](Error error) {
    PushError(std::move(error));
    // The notification names the assignment from before the rebalance, although give_up has by now
    // emptied held_. Clearing in_rebalance_ lets the next callback start a fresh rebalance.
    notify(RebalanceNotification::kError, {}, {}, before_rebalance_);
    in_rebalance_ = false;
    paused_.clear();
  };

  begin();
  if (err == RdKafka::ERR__REVOKE_PARTITIONS) {
    // The last chance to call Mark for these partitions: they are still in held_, and what is
    // stored now goes into the commit made by unassign. After give_up such a call does nothing.
    if (options_.before_revoke) options_.before_revoke();
    // The client commits the recorded offsets of the partitions it gives up.
    auto code = consumer_->unassign();
    give_up();
    lift_pauses();
    if (code != RdKafka::ERR_NO_ERROR) PushError(ClientError("giving up partitions", code));
    // in_rebalance_ stays true, since the assign or error that follows completes this rebalance.
    return;
  }
  if (err != RdKafka::ERR__ASSIGN_PARTITIONS) {
    (void)consumer_->unassign();
    give_up();
    lift_pauses();
    fail(ClientError("rebalance", static_cast<RdKafka::ErrorCode>(err)));
    return;
  }
  PartitionMap assigned = ToMap(partitions);
  // True when this client held one of these partitions before and recorded progress on it.
  const bool own_marked = std::ranges::any_of(partitions, [&](const RdKafka::TopicPartition* tp) {
    return own_marks_.contains({tp->topic(), tp->partition()});
  });
  CommittedOffsets committed;
  // Reading the commits blocks the rebalance on a broker request, so it is done only when one of
  // the three uses needs them.
  if (options_.start_offsets || own_marked || options_.start_at_committed) {
    committed = Committed(partitions);
  }
  if (options_.start_offsets) {
    // The hook receives the read result with its error and decides for itself what to do about it.
    // Partitions it does not name keep the offset the client gave them.
    const StartOffsets starts = options_.start_offsets(assigned, committed);
    for (auto* tp : partitions) {
      if (auto it = starts.find({tp->topic(), tp->partition()}); it != starts.end()) {
        tp->set_offset(it->second);
      }
    }
  } else if (own_marked && !committed.err.ok()) {
    PushError(committed.err);
  }
  // Skipped when the read failed. With an empty map, each partition without a chosen offset would
  // look uncommitted and be read again from its beginning.
  if (options_.start_at_committed && committed.err.ok()) {
    StartAtCommitted(partitions, committed.value);
  }
  // Comes last because it may only raise a start chosen by the steps above.
  if (own_marked) StartAtOwnMarks(partitions, committed.value);
  if (auto code = consumer_->assign(partitions); code != RdKafka::ERR_NO_ERROR) {
    give_up();
    fail(ClientError("taking partitions", code));
    return;
  }
  // Must come before held_ is set, as it empties it. It also moves the records of the previous
  // assignment to own_marks_ when no revoke came first.
  give_up();
  held_ = assigned;
  // A pause outlives a rebalance that keeps the partition.
  for (auto it = paused_.begin(); it != paused_.end();) {
    // A pause ends with the loss of its partition, so one that returns in a later rebalance is
    // fetched.
    if (!InMap(held_, it->first, it->second)) {
      it = paused_.erase(it);
      continue;
    }
    PartitionList list(it->first, it->second, RdKafka::Topic::OFFSET_INVALID);
    if (auto code = consumer_->pause(list.get()); code != RdKafka::ERR_NO_ERROR) {
      PushError(ClientError("pausing a partition", code));
    }
    ++it;
  }
  in_rebalance_ = false;
  // With [0,1] held before and [1,2] assigned, claimed is [2], released is [0] and current is
  // [1,2].
  notify(RebalanceNotification::kOK, Minus(assigned, before_rebalance_),
         Minus(before_rebalance_, assigned), assigned);
}

void ConsumerGroup::StartAtOwnMarks(std::vector<RdKafka::TopicPartition*>& partitions,
                                    const StartOffsets& committed) const {
  // Committed offsets that could not be read leave the own marks as the start: they are never
  // beyond what this client recorded, so starting there loses nothing.
  for (auto* tp : partitions) {
    const std::pair<std::string, std::int32_t> key{tp->topic(), tp->partition()};
    auto mark = own_marks_.find(key);
    if (mark == own_marks_.end()) continue;
    std::int64_t start = tp->offset();  // chosen by start_offsets, or a logical offset
    // Negative values are logical offsets, not positions, so the committed offset stands in for
    // comparison, or -1 without one. A mark of 0 then still counts as further along.
    if (start < 0) {
      auto it = committed.find(key);
      start = it != committed.end() ? it->second : -1;
    }
    // With a start of 100 and a mark of 120, reading begins at 120. With a start of 150 the mark
    // is behind and the partition is left alone.
    if (mark->second > start) tp->set_offset(mark->second);
  }
}

// Gives each partition that has no offset yet an explicit start, instead of leaving the client to
// look up the commit and apply auto.offset.reset.
void ConsumerGroup::StartAtCommitted(std::vector<RdKafka::TopicPartition*>& partitions,
                                     const StartOffsets& committed) {
  for (auto* tp : partitions) {
    // OFFSET_INVALID is what an assigned partition carries until an offset is set on it.
    if (tp->offset() != RdKafka::Topic::OFFSET_INVALID) continue;  // chosen by start_offsets
    auto it = committed.find({tp->topic(), tp->partition()});
    tp->set_offset(it != committed.end() ? it->second : RdKafka::Topic::OFFSET_BEGINNING);
  }
}

// Returns one event, or monostate when the timeout passes without one. Queued events go first and
// without touching the client, so neither the timeout nor the callbacks come into play until the
// queue is empty.
Event ConsumerGroup::Poll(std::chrono::milliseconds timeout) {
  if (pending_.empty()) {
    // The client's C interface, so that a message costs no wrapper object; callbacks are served
    // inside this call all the same.
    std::unique_ptr<rd_kafka_message_t, void (*)(rd_kafka_message_t*)> msg(
        rd_kafka_consumer_poll(consumer_->c_ptr(), static_cast<int>(timeout.count())),
        rd_kafka_message_destroy);
    // Handed over at once unless a callback inside the call raised an event that comes first.
    if (msg && msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      Event event(std::in_place_type<ConsumedMessage>);
      ConsumedMessage& out = std::get<ConsumedMessage>(event);
      // A null payload or key leaves the string as it was made, so a tombstone and an empty value
      // look the same to the caller.
      if (msg->payload) out.value.assign(static_cast<const char*>(msg->payload), msg->len);
      if (msg->key) out.key.assign(static_cast<const char*>(msg->key), msg->key_len);
      out.topic = rd_kafka_topic_name(msg->rkt);
      out.partition = msg->partition;
      out.offset = msg->offset;
      rd_kafka_timestamp_type_t type;
      const std::int64_t ts = rd_kafka_message_timestamp(msg.get(), &type);
      // Without a timestamp in the message the field keeps its default. Kafka counts milliseconds
      // from the Unix epoch, which is also that of system_clock.
      if (type != RD_KAFKA_TIMESTAMP_NOT_AVAILABLE) {
        out.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(ts));
      }
      if (pending_.empty()) return event;
      // Goes behind what the callbacks queued during this call, so the caller learns of a new
      // assignment before it sees a message from it.
      pending_.push_back(std::move(event));
    } else if (msg && msg->err == RD_KAFKA_RESP_ERR__FATAL) {
      RaiseFatal();
    } else if (msg && msg->err != RD_KAFKA_RESP_ERR__PARTITION_EOF) {
      const char* text = rd_kafka_message_errstr(msg.get());
      PushError(Error(text ? text : rd_kafka_err2str(msg->err), static_cast<int>(msg->err)));
    }
  }
  // Checked again because a callback may have queued an event even when the client returned no
  // message.
  if (pending_.empty()) return std::monostate{};
  Event event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

bool ConsumerGroup::Holds(const std::string& topic, std::int32_t partition) const {
  return cr::kafka::InMap(held_, topic, partition);
}

std::size_t ConsumerGroup::HeldCount() const {
  std::size_t n = 0;
  for (const auto& [topic, partitions] : held_) n += partitions.size();
  return n;
}

// Makes a Poll blocked on this queue return early, which then yields monostate if no event is
// pending. Meant to be called from another thread than the one polling.
void ConsumerGroup::Wake() { rd_kafka_queue_yield(queue_); }

// Reads the value the client remembers from its last fetch and sends no request. -1 means that it
// is not known yet.
std::int64_t ConsumerGroup::HighWatermark(const std::string& topic, std::int32_t partition) const {
  std::int64_t low = -1;
  std::int64_t high = -1;
  if (consumer_->get_watermark_offsets(topic, partition, &low, &high) != RdKafka::ERR_NO_ERROR ||
      high < 0) {
    return -1;
  }
  return high;
}

// The offset after the last message handed to the application. Negative when the lookup fails or
// when nothing was consumed since the assignment; in the second case it is the client's logical
// offset and not necessarily -1, so test for less than zero.
std::int64_t ConsumerGroup::Position(const std::string& topic, std::int32_t partition) const {
  const std::unique_ptr<rd_kafka_topic_partition_list_t, void (*)(rd_kafka_topic_partition_list_t*)>
      list(rd_kafka_topic_partition_list_new(1), rd_kafka_topic_partition_list_destroy);
  const rd_kafka_topic_partition_t* entry =
      rd_kafka_topic_partition_list_add(list.get(), topic.c_str(), partition);
  if (rd_kafka_position(consumer_->c_ptr(), list.get()) != RD_KAFKA_RESP_ERR_NO_ERROR) return -1;
  return entry->offset;
}

bool ConsumerGroup::Behind(const std::string& topic, std::int32_t partition) const {
  const std::int64_t high = HighWatermark(topic, partition);
  const std::int64_t next = Position(topic, partition);
  // With a high watermark of 10, a position of 7 is behind and 10 is not. Before the first message
  // a non-empty log counts as behind, and an unknown watermark of -1 never does.
  return next < 0 ? high > 0 : high > next;
}

// Sends a watermark query for each held, unpaused partition whose known end lies beyond its
// position. The answers are ignored, since the request itself is the purpose, and the count
// includes queries that failed. The queries run one after another, so the call can block for
// kWakeTimeout times that count.
int ConsumerGroup::WakeFetcher() {
  int asked = 0;
  for (const auto& [topic, partitions] : held_) {
    for (std::int32_t partition : partitions) {
      if (paused_.contains({topic, partition})) continue;
      const std::int64_t next = Position(topic, partition);
      // Unlike Behind, this passes over a partition from which nothing has been consumed yet.
      if (next < 0 || HighWatermark(topic, partition) <= next) continue;
      std::int64_t low = -1;
      std::int64_t high = -1;
      (void)consumer_->query_watermark_offsets(topic, partition, &low, &high,
                                               static_cast<int>(kWakeTimeout.count()));
      ++asked;
    }
  }
  return asked;
}

// Records that a message is finished. Kafka commits the next offset to read, so marking 41 stores
// 42. A later mark of 40 would store 41, which is not beyond 42, and is ignored: marks may come
// out of order, but the highest one counts as covering those below it.
Error ConsumerGroup::Mark(const std::string& topic, std::int32_t partition, std::int64_t offset) {
  // recorded_ holds only partitions held: it is emptied whenever partitions are given up.
  auto it = recorded_.find(std::pair<std::string_view, std::int32_t>(topic, partition));
  if (it == recorded_.end()) {
    // A message may be finished after its partition was taken away; that is not an error, and its
    // offset is dropped.
    if (!InMap(held_, topic, partition)) return Error();
    // The one-entry list is built once per partition and used again by later marks, so the usual
    // path allocates nothing.
    Recorded fresh{-1,
                   {rd_kafka_topic_partition_list_new(1), rd_kafka_topic_partition_list_destroy}};
    rd_kafka_topic_partition_list_add(fresh.list.get(), topic.c_str(), partition);
    it = recorded_.emplace(std::make_pair(topic, partition), std::move(fresh)).first;
  }
  Recorded& recorded = it->second;
  const std::int64_t next = offset + 1;
  if (recorded.next >= next) return Error();
  rd_kafka_topic_partition_t& entry = recorded.list->elems[0];
  entry.offset = next;
  // Reset because the client writes its per-partition result into the same entry, which is read
  // back below.
  entry.err = RD_KAFKA_RESP_ERR_NO_ERROR;
  auto code = rd_kafka_offsets_store(consumer_->c_ptr(), recorded.list.get());
  if (code == RD_KAFKA_RESP_ERR_NO_ERROR) code = entry.err;
  if (code != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return ClientError("recording an offset", static_cast<RdKafka::ErrorCode>(code));
  }
  // Moved only after a successful store, so a failed mark can be repeated and give_up does not
  // carry an offset the client refused.
  recorded.next = next;
  return Error();
}

// Moves the fetch position and leaves recorded_ alone. After going back from 50 to 30, marks for
// 30 to 49 change nothing if 50 was already stored, so the committed offset does not go back.
// Blocks for up to kSeekTimeoutMs.
Error ConsumerGroup::Rewind(const std::string& topic, std::int32_t partition, std::int64_t offset) {
  constexpr int kSeekTimeoutMs = 5000;
  if (!InMap(held_, topic, partition)) return Error("partition not held");
  auto tp = std::unique_ptr<RdKafka::TopicPartition>(
      RdKafka::TopicPartition::create(topic, partition, offset));
  auto code = consumer_->seek(*tp, kSeekTimeoutMs);
  if (code != RdKafka::ERR_NO_ERROR) return ClientError("rewinding a partition", code);
  return Error();
}

Error ConsumerGroup::Pause(const std::string& topic, std::int32_t partition) {
  return SetPaused(topic, partition, true);
}

Error ConsumerGroup::Resume(const std::string& topic, std::int32_t partition) {
  return SetPaused(topic, partition, false);
}

Error ConsumerGroup::SetPaused(const std::string& topic, std::int32_t partition, bool paused) {
  auto key = std::make_pair(topic, partition);
  if (!InMap(held_, topic, partition)) {
    // Drops a pause left over for a partition no longer held, so it is not applied again should
    // the partition return.
    paused_.erase(key);
    return Error("partition not held");
  }
  PartitionList list(topic, partition, RdKafka::Topic::OFFSET_INVALID);
  auto code = paused ? consumer_->pause(list.get()) : consumer_->resume(list.get());
  if (code == RdKafka::ERR_NO_ERROR) code = list.FirstError();
  if (code != RdKafka::ERR_NO_ERROR) {
    return ClientError(paused ? "pausing a partition" : "resuming a partition", code);
  }
  // Follows the client's success only, so paused_ names what the client really paused; OnRebalance
  // restores pauses from it.
  if (paused) {
    paused_.insert(key);
  } else {
    paused_.erase(key);
  }
  return Error();
}

// Safe to repeat: later calls return no error and do nothing, which lets the destructor call it
// after an explicit Close.
Error ConsumerGroup::Close() {
  if (closed_) return Error();
  closed_ = true;
  Error last;
  const bool any_recorded = std::any_of(recorded_.begin(), recorded_.end(),
                                        [](const auto& r) { return r.second.next >= 0; });
  // A client in a fatal state commits nothing (a fenced member's partitions are another's now).
  if (!fatal_.ok()) {
    (void)consumer_->close();
    pending_.clear();
    return fatal_;
  }
  if (any_recorded) {
    auto code = consumer_->commitSync();
    // ERR__NO_OFFSET means that the background commit had already covered the marks.
    if (code != RdKafka::ERR_NO_ERROR && code != RdKafka::ERR__NO_OFFSET) {
      last = ClientError("committing offsets", code);
    }
  }
  // Leaving the group serves the callbacks once more, so OnRebalance and the before_revoke hook
  // can still run in here. If this fails as well, its error replaces that of the commit.
  if (auto code = consumer_->close(); code != RdKafka::ERR_NO_ERROR) {
    last = ClientError("leaving the group", code);
  }
  // Events raised while closing are dropped, and so are those not yet polled.
  pending_.clear();
  return last;
}

std::string ConsumerGroup::Describe() const {
  // Doubled braces are literal ones in fmt, giving for example {group:g member:m topics:[a b]}.
  return fmt::format("{{group:{} member:{} topics:[{}]}}", options_.group_id, consumer_->memberid(),
                     fmt::join(options_.topics, " "));
}

}  // namespace cr::kafka
