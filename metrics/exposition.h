#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Metric values cheap enough for the per-message road, and the Prometheus text exposition format
// (version 0.0.4) that a scrape renders them in.
namespace cr::metrics {

// The media type of the text exposition format.
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// A count that only grows. Thread safety: any thread; Add is one relaxed atomic addition.
class Counter {
 public:
  void Add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Observations counted into fixed buckets, with their sum. Thread safety: any thread; Observe
// is a few relaxed atomic operations and takes no lock.
class Histogram {
 public:
  // `bounds`: the buckets' upper bounds, ascending; a +Inf bucket follows them.
  explicit Histogram(std::initializer_list<double> bounds);

  void Observe(double value) noexcept;

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf; never decreasing
    double sum = 0;
  };
  // The counts as of now. Taken while others observe, the sum may miss an observation that the
  // buckets hold or the other way round; the buckets are always consistent with the count.
  Snapshot Read() const;

 private:
  const std::vector<double> bounds_;
  std::vector<std::atomic<std::uint64_t>> counts_;  // per bucket, not cumulative; +Inf last
  std::atomic<double> sum_{0};
};

using Labels = std::vector<std::pair<std::string_view, std::string>>;

// Builds one exposition body. Each family is announced once (HELP and TYPE) before its samples.
// Not synchronised.
class Writer {
 public:
  // Starts a family; `type` is "counter", "gauge", "histogram" or "untyped".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the current family (or a suffixed series of it, such as name + "_bucket").
  void Sample(std::string_view name, const Labels& labels, double value);
  void Sample(std::string_view name, double value) { Sample(name, {}, value); }
  // The _bucket, _sum and _count series of a histogram family started with Family.
  void Histogram(std::string_view name, const Histogram::Snapshot& snapshot);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// `value` as the format writes sample values: integers without a fraction, "+Inf", "-Inf",
// "NaN", otherwise the shortest text that reads back as the same double.
std::string FormatValue(double value);

// `value` escaped for a label value: backslash, double quote and line feed.
std::string EscapeLabel(std::string_view value);

}  // namespace cr::metrics
