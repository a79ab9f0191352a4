/*
 * Counts observations into buckets and renders metrics as Prometheus text. Observe bumps one
 * bucket and the sum, and Read turns the separate buckets into the running totals that
 * Writer::Histogram prints. Writer appends to a single string, so the output follows the order of
 * the calls, and Family has to come before the samples it announces.
 */
#include "metrics/exposition.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace cr::metrics {

Histogram::Histogram(std::initializer_list<double> bounds)
    : bounds_(bounds), counts_(bounds.size() + 1) {}

void Histogram::Observe(double value) noexcept {
  // lower_bound finds the first bound not less than the value: with bounds 0.1 and 1, 0.1 goes to
  // bucket 0, 0.5 to bucket 1 and 3 to bucket 2, the +Inf one that has no bound.
  const auto bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[static_cast<std::size_t>(bucket)].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s{bounds_, {}, sum_.load(std::memory_order_relaxed)};
  s.cumulative.reserve(counts_.size());
  // Separate counts of 2, 2 and 1 become 2, 4 and 5.
  std::uint64_t total = 0;
  for (const auto& count : counts_) {
    total += count.load(std::memory_order_relaxed);
    s.cumulative.push_back(total);
  }
  return s;
}

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The limit keeps the cast below within the range of int64; larger whole numbers are left to
  // fmt's own form for doubles.
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{}", value);
}

std::string EscapeLabel(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void Writer::Family(std::string_view name, std::string_view type, std::string_view help) {
  // HELP text escapes only backslash and line feed.
  std::string escaped;
  for (const char c : help) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, escaped, name,
                 type);
}

void Writer::Sample(std::string_view name, const Labels& labels, double value) {
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out_ += ',';
      fmt::format_to(std::back_inserter(out_), "{}=\"{}\"", labels[i].first,
                     EscapeLabel(labels[i].second));
    }
    out_ += '}';
  }
  fmt::format_to(std::back_inserter(out_), " {}\n", FormatValue(value));
}

void Writer::Histogram(std::string_view name, const Histogram::Snapshot& snapshot) {
  const std::string bucket = fmt::format("{}_bucket", name);
  for (std::size_t i = 0; i < snapshot.bounds.size(); ++i) {
    Sample(bucket, {{"le", FormatValue(snapshot.bounds[i])}},
           static_cast<double>(snapshot.cumulative[i]));
  }
  // The last running total includes the +Inf bucket, so _count and the +Inf series agree.
  const double count = static_cast<double>(snapshot.cumulative.back());
  Sample(bucket, {{"le", "+Inf"}}, count);
  Sample(fmt::format("{}_sum", name), snapshot.sum);
  Sample(fmt::format("{}_count", name), count);
}

}  // namespace cr::metrics
