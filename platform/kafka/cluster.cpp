/*
 * Takes a one-time look at a cluster through a short-lived librdkafka client. The configuration
 * belongs to the function until rd_kafka_new succeeds, so the earlier error paths free it by hand.
 * From then on two unique_ptrs free the client handle and the metadata on each return. Nothing
 * outlives the call but the copied counts and topic names.
 */
#include "platform/kafka/cluster.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <librdkafka/rdkafka.h>

#include <memory>

namespace cr::kafka {
namespace {

struct HandleCloser {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct MetadataCloser {
  void operator()(const rd_kafka_metadata_t* md) const { rd_kafka_metadata_destroy(md); }
};

void DropLog(const rd_kafka_t*, int, const char*, const char*) {}

}  // namespace

Result<ClusterView> DescribeCluster(const std::vector<std::string>& brokers,
                                    std::chrono::milliseconds timeout) {
  if (brokers.empty()) return {{}, Error("no broker addresses given")};
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  const std::string servers = fmt::format("{}", fmt::join(brokers, ","));
  if (rd_kafka_conf_set(conf, "bootstrap.servers", servers.c_str(), errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK) {
    rd_kafka_conf_destroy(conf);
    return {{}, Error(errstr)};
  }
  // Set before the client is made, since rd_kafka_new takes the configuration over as it stands.
  rd_kafka_conf_set_log_cb(conf, DropLog);
  // A producer handle sends nothing until asked; on success it owns `conf`.
  std::unique_ptr<rd_kafka_t, HandleCloser> rk(
      rd_kafka_new(RD_KAFKA_PRODUCER, conf, errstr, sizeof errstr));
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    return {{}, Error(errstr)};
  }
  // Every topic, so that the request never makes the broker create the one it names.
  const rd_kafka_metadata_t* raw = nullptr;
  const rd_kafka_resp_err_t code =
      rd_kafka_metadata(rk.get(), 1, nullptr, &raw, static_cast<int>(timeout.count()));
  // Declared after the handle, so the metadata is freed first. After a failed request the pointer
  // is still null and the closer does not run.
  const std::unique_ptr<const rd_kafka_metadata_t, MetadataCloser> md(raw);
  if (code != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return {{},
            Error(fmt::format("no broker answered within {} ms: {}", timeout.count(),
                              rd_kafka_err2str(code)),
                  static_cast<int>(code))};
  }
  ClusterView view;
  view.brokers = md->broker_cnt;
  for (int i = 0; i < md->topic_cnt; ++i) {
    const rd_kafka_metadata_topic_t& t = md->topics[i];
    // A request can succeed while single topics carry an error of their own; those are left out of
    // the view.
    if (t.err == RD_KAFKA_RESP_ERR_NO_ERROR) view.topics[t.topic] = t.partition_cnt;
  }
  return {std::move(view), {}};
}

}  // namespace cr::kafka
