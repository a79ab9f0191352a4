#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/exposition.h"

// The standard process_* metrics of this process, read from /proc at each scrape.
namespace cr::metrics {

struct ProcessFigures {
  double cpu_seconds = 0;  // user and system time
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double start_time_seconds = 0;  // since the Unix epoch
  double open_fds = 0;
  double max_fds = 0;  // the soft limit
};

// Parses the text of /proc/<pid>/stat given the clock ticks per second, the page size and the
// boot time (the btime line of /proc/stat, seconds since the epoch). Fills cpu_seconds,
// resident_bytes, virtual_bytes and start_time_seconds; none when the text is not such a line.
std::optional<ProcessFigures> ParseStat(std::string_view stat, long ticks_per_second,
                                        long page_size, double boot_time);

// This process's figures; none when /proc/self/stat cannot be read.
std::optional<ProcessFigures> ReadProcess();

// The process_* families of `figures`.
void WriteProcess(Writer& out, const ProcessFigures& figures);

}  // namespace cr::metrics
