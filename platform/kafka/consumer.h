#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/textform.h"

struct rd_kafka_queue_s;
struct rd_kafka_topic_s;
struct rd_kafka_topic_partition_list_s;
namespace RdKafka {
class KafkaConsumer;
class TopicPartition;
}  // namespace RdKafka

namespace cr::kafka {

// One message as the client hands it over.
struct ConsumedMessage {
  std::string value;  // may be empty
  std::string key;
  std::string topic;
  std::int32_t partition = 0;
  std::int64_t offset = 0;
  std::chrono::system_clock::time_point timestamp;
};

// Topic name to its partition numbers in ascending order.
using PartitionMap = std::map<std::string, std::vector<std::int32_t>>;

// "rebalance start", "rebalance OK", "rebalance error", or "unknown" for any other kind.
std::string KindText(int kind);

// One step of a group rebalance.
struct RebalanceNotification {
  enum Kind : int { kStart = 1, kOK = 2, kError = 3 };
  int kind = 0;
  PartitionMap claimed;   // partitions of the new assignment that were not held before
  PartitionMap released;  // partitions held before that are no longer held
  PartitionMap current;   // the assignment now held

  // Text form (platform/base/textform.h), by reference:
  // "&{rebalance OK map[T:[0 1 2]] map[] map[T:[0 1 2]]}".
  friend std::tuple<std::string, const PartitionMap&, const PartitionMap&, const PartitionMap&>
  TextFields(const RebalanceNotification& n) {
    return {KindText(n.kind), n.claimed, n.released, n.current};
  }
};

// The commits of recorded offsets succeed again after `failed` failed ones; the first of them
// came `outage` before this success.
struct CommitsResumed {
  int failed = 0;
  std::chrono::milliseconds outage{0};
};

// What Poll hands over: nothing (time-out or wake-up), a message, a client error, a rebalance
// step, or the end of a run of failed commits.
using Event =
    std::variant<std::monostate, ConsumedMessage, Error, RebalanceNotification, CommitsResumed>;

// A partition's starting offsets, chosen by the caller at an assignment.
using StartOffsets = std::map<std::pair<std::string, std::int32_t>, std::int64_t>;

// The group's committed offsets of the partitions of an assignment, as read from the group's
// coordinator when they are assigned: the next offset of each partition that has one (a
// partition without one is left out); `err` set when they could not be read (then none is).
using CommittedOffsets = Result<StartOffsets>;

// The group's session time-out: a member that has not been heard of for this long is dropped
// and its partitions are given to the others.
inline constexpr std::chrono::milliseconds kSessionTimeout{30000};

// How far the client fetches ahead of the loop: the bounds of its local queue of fetched
// messages (queued.min.messages, queued.max.messages.kbytes), which hold for the whole queue, all
// partitions together. Once the queue reaches either bound the client waits a second before it
// fetches again (this client version has no setting for that wait), so a loop that empties the
// queue faster than that idles for the rest of the second: the bounds must hold at least a
// second of what the loop takes, unless the loop calls WakeFetcher once the queue runs empty (as
// the batched loop does, whose BatchPrefetch holds a fraction of a second). The defaults suit a
// loop that takes one message at a time: 10,000 messages, more than a second of one-row round
// trips even to a server on the same machine.
// Every fetch asks for at most 256 KiB a partition and 1 MiB in all, so that the queue never
// runs far past its bound (a fetched message keeps its whole fetch's buffer in memory until it is
// released).
//
// Beside the bounds, how long the broker may hold a fetch that finds nothing new
// (fetch.wait.max.ms). The client has one fetch in flight per broker, so a partition resumed while
// the others wait at their end is fetched only once that fetch returns.
struct Prefetch {
  int messages = 10000;
  int kbytes = 2048;  // stays above a few partitions' fetch sizes, or every fetch backs off
  std::chrono::milliseconds fetch_wait{250};
};

// The bound of the prefetch's bytes that BatchPrefetch never exceeds: 24 MiB of messages. The
// client keeps a record of about 200 bytes per message beside its value, and each fetch's buffer
// until its last message is released, so the message bound below keeps it within about twice
// these bytes whatever the messages' size.
inline constexpr int kBatchPrefetchBoundKiB = 24 * 1024;

// The prefetch for a loop that takes batches of up to `batch_bytes` bytes of values on `workers`
// threads (0 counts as 1): 16 batches' bytes per worker, at least 4 MiB and at most
// kBatchPrefetchBoundKiB, and a message for each KiB of that but at least 16,384 messages (fewer
// starve four workers between fetches). With the default 1 MiB batches that is 16 MiB or 16,384
// messages for one worker, 24 MiB or 24,576 messages from two workers on. The message bound
// governs for messages under 1 KiB, as this service's of about 250 bytes are: a bound of bytes
// alone let the client hold a whole backlog of 100,000 small messages, more memory in records
// than in values, for no gain in speed. With more than one worker, a worker at its bound has its
// partition paused while another starves, and the fetch wait is 50 ms, so that the resumed
// partition is fetched within that.
Prefetch BatchPrefetch(std::size_t batch_bytes, std::size_t workers);

struct Options {
  std::vector<std::string> brokers;  // host:port each
  std::string group_id;
  std::vector<std::string> topics;
  // Bound of the reachability probe made at creation.
  std::chrono::milliseconds probe_timeout{30000};
  // The member's static identity in the group (group.instance.id); empty: a dynamic member.
  std::string instance_id{};
  // Called inside Poll (and Close) when a rebalance is about to give up the held partitions,
  // while they are still held: Mark may be called from it, and what it marks is committed
  // before the partitions go. None: nothing is called.
  std::function<void()> before_revoke{};
  // Called inside Poll when partitions are assigned, before fetching starts, with the assigned
  // partitions and their committed offsets (read first, for up to kCommittedTimeout); a
  // partition it names starts at the offset given, the others at the group's committed offset.
  std::function<StartOffsets(const PartitionMap&, const CommittedOffsets&)> start_offsets{};
  Prefetch prefetch{};
  // Whether an assignment reads the committed offsets itself (as for start_offsets) and starts
  // each partition that start_offsets leaves unset at its committed offset, or at the earliest
  // offset when it has none (what auto.offset.reset=earliest asks), rather than leaving that to
  // the client, which asks for the earliest offset of a partition without a committed one only
  // after a fixed wait of 100 ms. When the read fails the client reads them itself, as without
  // this, and nothing is reported.
  bool start_at_committed = false;
};

// The longest WakeFetcher waits for one leader's answer.
inline constexpr std::chrono::milliseconds kWakeTimeout{500};

// The longest an assignment waits for the committed offsets it hands to Options::start_offsets
// (and reads for the partitions this client recorded itself before).
inline constexpr std::chrono::milliseconds kCommittedTimeout{10000};

// Error codes of Create, so callers can tell the two creation failures apart.
inline constexpr int kInvalidConfig = 1;  // the client rejected a setting
inline constexpr int kCreateFailed = 2;   // no brokers given, none reachable, or the client failed
// Error code of a failed commit of recorded offsets (Poll's Error event; the cause is in the text).
inline constexpr int kCommitFailed = 3;

// The client's settings as name=value pairs, in the order they are applied. Holds no secrets.
std::vector<std::pair<std::string, std::string>> Settings(const Options& options);
// The settings as one line of text: "map[name:value ...]" in ascending name order.
std::string SettingsText(const Options& options);

// A member of a Kafka consumer group subscribed to `Options::topics`.
//
// Offsets: Mark records the next offset to read of a held partition; recorded offsets are
// committed in the background every second, before partitions are given up at a rebalance, and
// by Close. Rebalances use the eager protocol: every rebalance gives up all partitions first.
// The client remembers the offsets it recorded itself after giving a partition up: when it is
// assigned that partition again, it starts from the later of that offset and the group's
// committed one, so that commits lost while the member was out of the group (a broker restart
// that dropped it) do not make it read again what it recorded.
//
// Fatal errors: when the client raises an error it cannot recover from (this static member was
// fenced by another with the same instance id, and the other errors librdkafka calls fatal),
// Fatal() tells it from then on; nothing more is fetched or committed, and the caller should end.
//
// Thread safety: Wake may be called from any thread. Every other member must be called from one
// thread at a time (the consumer loop's); the client's own threads never call back into the caller.
class ConsumerGroup {
 public:
  // Creates the client, probes the cluster with a metadata request (up to
  // `options.probe_timeout`, cut short when every broker has refused or `ctx` is cancelled) and
  // subscribes. Failures: code kInvalidConfig when a setting is rejected; code kCreateFailed, not
  // transient, for an empty broker list, an empty topic name or an empty group id; code
  // kCreateFailed, transient, when the cluster can't be reached or the client fails to start.
  // Blocks for the probe.
  static Result<std::unique_ptr<ConsumerGroup>> Create(const Options& options,
                                                       const Context& ctx = Context::Background());

  ConsumerGroup(const ConsumerGroup&) = delete;
  ConsumerGroup& operator=(const ConsumerGroup&) = delete;
  // Closes the client if Close has not been called.
  ~ConsumerGroup();

  // Waits up to `timeout` for the next event; returns std::monostate on time-out or after Wake.
  // Rebalance steps are handled inside Poll: the assignment is taken (or given up) before the
  // notification is returned, and a message never precedes the notification that made its
  // partition held. Time-outs and partition ends are not reported as errors. A commit of
  // recorded offsets that fails (in the background or at a rebalance) is handed over as an Error
  // of code kCommitFailed, once for a run of failures; the next commit that succeeds as
  // CommitsResumed. A fatal error is handed over as an Error once Fatal() holds it.
  Event Poll(std::chrono::milliseconds timeout);

  // The fatal error the client raised (see the class comment), or success while there is none.
  const Error& Fatal() const { return fatal_; }

  // Makes a Poll in progress (or the next one) return at once. Non-blocking; any thread.
  void Wake();

  // Records `offset` + 1 as the next offset of the partition unless the recorded one is already
  // at least that; does nothing for a partition not held. Fails only when the client refuses.
  Error Mark(const std::string& topic, std::int32_t partition, std::int64_t offset);

  // Makes the partition's next message the one at `offset`; messages fetched after it are
  // dropped and read again. The partition must be held.
  Error Rewind(const std::string& topic, std::int32_t partition, std::int64_t offset);
  // Stops and restarts fetching of one held partition. A pause outlives a rebalance that keeps the
  // partition and ends with one that takes it away.
  Error Pause(const std::string& topic, std::int32_t partition);
  Error Resume(const std::string& topic, std::int32_t partition);

  // Whether the partition is held now; none is between the start of a rebalance and its outcome.
  bool Holds(const std::string& topic, std::int32_t partition) const;
  // How many partitions are held now.
  std::size_t HeldCount() const;

  // The partition's high watermark (the offset the next produced message will get) as of the
  // client's last fetch from it, or -1 when it has not fetched from it yet. Asks no broker.
  std::int64_t HighWatermark(const std::string& topic, std::int32_t partition) const;

  // Whether the partition's leader held messages beyond the last one handed over, as of the
  // client's last fetch from it (messages fetched and not handed over yet count). A partition
  // that has handed nothing over since it was assigned counts as behind once the client has seen
  // any message at its leader. Asks no broker.
  bool Behind(const std::string& topic, std::int32_t partition) const;

  // Has the client's fetcher look at once at each held partition that is not paused, has handed
  // a message over since it was assigned and is Behind. This client version's fetcher, once its
  // queue has reached a prefetch bound, or after a Resume, looks at its partitions again only at
  // its next network event (up to a second later), however soon the queue empties; a request to
  // the partition's leader (for its watermarks) is such an event. Blocks for one answer per such
  // partition, each bounded by kWakeTimeout; returns how many were asked. Changes no offset.
  int WakeFetcher();

  // Stops fetching, commits the recorded offsets, leaves the group and closes the connections.
  // Returns the error of the last step that failed (after a fatal error: that error, and nothing
  // is committed). Blocks; later calls do nothing.
  Error Close();

  // A short description for log lines: group, member id and topics. Holds no secrets.
  std::string Describe() const;

  // The subscribed topics that the cluster did not list at creation. The client reads such a
  // topic only once it exists and its periodic metadata refresh
  // (topic.metadata.refresh.interval.ms, 10 minutes) has seen it.
  const std::vector<std::string>& MissingTopics() const { return missing_topics_; }

 private:
  class Callbacks;
  ConsumerGroup(Options options);
  Error Probe(const Context& ctx);
  void OnRebalance(int err, std::vector<RdKafka::TopicPartition*>& partitions);
  // The group's committed offsets of `partitions`, for up to kCommittedTimeout.
  CommittedOffsets Committed(const std::vector<RdKafka::TopicPartition*>& partitions);
  Error SetPaused(const std::string& topic, std::int32_t partition, bool paused);
  void PushError(Error err);
  // Records the client's fatal error (once) and hands it over as an event.
  void RaiseFatal();
  void OnCommitted(int err, const std::vector<RdKafka::TopicPartition*>& offsets);
  // Moves the start of each assigned partition that this client recorded beyond where it would
  // start (the offset chosen, else the `committed` one) to its own mark.
  void StartAtOwnMarks(std::vector<RdKafka::TopicPartition*>& partitions,
                       const StartOffsets& committed) const;
  // The next offset the partition hands over, or a negative one when it has handed nothing over
  // since it was assigned.
  std::int64_t Position(const std::string& topic, std::int32_t partition) const;
  // Starts each assigned partition that has no start offset yet at its `committed` one, or at
  // the earliest offset (Options::start_at_committed).
  static void StartAtCommitted(std::vector<RdKafka::TopicPartition*>& partitions,
                               const StartOffsets& committed);

  const Options options_;
  std::unique_ptr<Callbacks> callbacks_;  // outlives consumer_, which calls it
  std::unique_ptr<RdKafka::KafkaConsumer> consumer_;
  rd_kafka_queue_s* queue_ = nullptr;  // the consumer queue, for Wake; owned
  // With Options::start_at_committed, the client's handles of the subscribed topics, taken at
  // creation so that the client knows each partition's leader before the first assignment and a
  // partition started at the earliest offset asks that leader at once; owned.
  std::vector<rd_kafka_topic_s*> topics_;
  bool closed_ = false;
  bool in_rebalance_ = false;      // a start notification was sent and no outcome yet
  PartitionMap held_;              // partitions held now
  PartitionMap before_rebalance_;  // partitions held when the current rebalance began
  std::set<std::pair<std::string, std::int32_t>> paused_;
  // A held partition that Mark has seen: the next offset recorded (none yet: negative) and the
  // one-entry list handed to the client to record another, kept so that a mark allocates nothing.
  struct Recorded {
    std::int64_t next = -1;
    std::unique_ptr<rd_kafka_topic_partition_list_s, void (*)(rd_kafka_topic_partition_list_s*)>
        list;
  };
  // Orders (topic, partition) keys and looks them up by a topic's view, without a copy.
  struct PartitionLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::int32_t>(a.first, a.second) <
             std::pair<std::string_view, std::int32_t>(b.first, b.second);
    }
  };
  std::map<std::pair<std::string, std::int32_t>, Recorded, PartitionLess> recorded_;
  // The next offset this client recorded of each partition it has held, kept across give-ups.
  std::map<std::pair<std::string, std::int32_t>, std::int64_t> own_marks_;
  // Failed commits since the last success, and when the first of them came.
  int failed_commits_ = 0;
  std::chrono::steady_clock::time_point first_failed_commit_;
  Error fatal_;
  std::deque<Event> pending_;                // events raised by callbacks inside the client's calls
  bool all_brokers_down_ = false;            // set by the error callback, read by the probe
  std::vector<std::string> missing_topics_;  // set by the probe
};

}  // namespace cr::kafka
