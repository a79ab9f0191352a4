/*
 * Gathers the CPU time, memory, start time and descriptor counts of the running process and writes
 * them as metric families. ReadProcess hands the stat line to ParseStat together with the tick
 * rate, page size and boot time, then adds the descriptor figures itself. A missing field makes
 * the parse fail as a whole, while the boot time and the descriptor figures fall back to 0.
 */
#include "metrics/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace cr::metrics {
namespace {

// A file that cannot be opened gives an empty string, which ParseStat rejects because it finds no
// ')' in it.
std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The whole text has to be digits: "12x", "-1" and an empty text fail, and `out` then keeps its
// value.
bool ToNumber(std::string_view text, double& out) {
  unsigned long long n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = static_cast<double>(n);
  return true;
}

double BootTime() {
  const std::string stat = ReadWhole("/proc/stat");
  const std::size_t at = stat.find("\nbtime ");
  if (at == std::string::npos) return 0;
  // Skips the 7 characters searched for, line feed included, to reach the number.
  const std::size_t start = at + 7;
  const std::size_t end = stat.find('\n', start);
  double boot = 0;
  ToNumber(std::string_view(stat).substr(start, end - start), boot);
  return boot;
}

}  // namespace

std::optional<ProcessFigures> ParseStat(std::string_view stat, long ticks_per_second,
                                        long page_size, double boot_time) {
  // The command name is in parentheses and may hold blanks and parentheses: fields start after
  // the last ')'. Counted from there, state is field 3 of the line.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  std::vector<std::string_view> fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  // fields[0] is field 3 (state): field n is fields[n - 3].
  auto field = [&](int n, double& out) {
    // Field 14 is fields[11]; on a line that is too short the index check fails before anything is
    // read.
    const std::size_t i = static_cast<std::size_t>(n - 3);
    return i < fields.size() && ToNumber(fields[i], out);
  };
  double utime = 0, stime = 0, start_ticks = 0, vsize = 0, rss_pages = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start_ticks) || !field(23, vsize) ||
      !field(24, rss_pages)) {
    return std::nullopt;
  }
  const auto ticks = static_cast<double>(ticks_per_second);
  ProcessFigures f;
  // At 100 ticks per second, 250 user and 150 system ticks make 4 seconds.
  f.cpu_seconds = (utime + stime) / ticks;
  f.virtual_bytes = vsize;
  f.resident_bytes = rss_pages * static_cast<double>(page_size);
  // start_ticks counts from boot: 12000 ticks at 100 per second put the start 120 s after
  // boot_time.
  f.start_time_seconds = boot_time + start_ticks / ticks;
  return f;
}

std::optional<ProcessFigures> ReadProcess() {
  // Read on the first call and kept, so later scrapes do not parse /proc/stat again.
  static const double boot_time = BootTime();
  auto figures = ParseStat(ReadWhole("/proc/self/stat"), ::sysconf(_SC_CLK_TCK),
                           ::sysconf(_SC_PAGESIZE), boot_time);
  if (!figures) return std::nullopt;
  std::error_code ec;
  double fds = 0;
  // The error_code forms report a failure through ec instead of throwing; if the directory cannot
  // be opened the loop does not run and the count stays 0.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  // The directory's own descriptor, open while it is listed, is not one of the process's.
  figures->open_fds = fds > 0 ? fds - 1 : 0;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
    figures->max_fds = static_cast<double>(limit.rlim_cur);
  return figures;
}

void WriteProcess(Writer& out, const ProcessFigures& f) {
  out.Family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
  out.Sample("process_cpu_seconds_total", f.cpu_seconds);
  out.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.Sample("process_resident_memory_bytes", f.resident_bytes);
  out.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out.Sample("process_virtual_memory_bytes", f.virtual_bytes);
  out.Family("process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  out.Sample("process_start_time_seconds", f.start_time_seconds);
  out.Family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.Sample("process_open_fds", f.open_fds);
  // max_fds is still 0 when getrlimit failed, and the family is then left out.
  if (f.max_fds > 0) {
    out.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    out.Sample("process_max_fds", f.max_fds);
  }
}

}  // namespace cr::metrics
