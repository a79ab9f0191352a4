/*
 * Decides whether a refused row is acknowledged or held, from the run of refusals since the last
 * accepted row. Refused extends the run and may start a hold, Accepted ends both, and each returns
 * text to log only when the hold changes. All of this state sits under one mutex, so a single
 * caller sees each change.
 */
#include "recording/refusal_guard.h"

#include <fmt/format.h>

namespace cr::recording {

RefusalSettings RefusalSettings::Of(std::int64_t run, std::int64_t window_ms) {
  RefusalSettings s;
  if (run != 0) s.run = run;
  if (window_ms != 0) s.window = std::chrono::milliseconds(window_ms);
  return s;
}

RefusalGuard::Verdict RefusalGuard::Refused(Clock::time_point now, const Error& err) {
  MutexLock lk(mu_);
  // Counted before the holding check, so refusals during a hold also reach the total that Accepted
  // reports.
  if (refusals_++ == 0) first_refusal_ = now;
  if (holding_) return {true, {}};
  const auto lasted = now - first_refusal_;
  // Without the test for a positive setting, a rule set to 0 would hold on the first refusal, as 1
  // >= 0.
  const bool by_count = settings_.run > 0 && refusals_ >= settings_.run;
  const bool by_time = settings_.window.count() > 0 && lasted >= settings_.window;
  if (!by_count && !by_time) return {false, {}};
  holding_ = true;
  const std::string column = RefusedColumn(err.message());
  const double seconds = std::chrono::duration<double>(lasted).count();
  return {true,
          fmt::format("every row is refused by the database: {} in a row over {:.1f} s, "
                      "none accepted, the last for column {}: {}; taking it for the "
                      "table's fault, refused rows are held and tried again, not "
                      "acknowledged, until a row is accepted",
                      refusals_, seconds, column.empty() ? "(not named)" : column, err.message())};
}

std::string RefusalGuard::Accepted() {
  MutexLock lk(mu_);
  const std::int64_t refusals = refusals_;
  // first_refusal_ may stay stale: a zero count makes the next refusal overwrite it.
  refusals_ = 0;
  if (!holding_) return {};
  holding_ = false;
  return fmt::format(
      "a row is accepted again after {} refused in a row: refused rows are "
      "acknowledged again",
      refusals);
}

bool RefusalGuard::holding() const {
  MutexLock lk(mu_);
  return holding_;
}

std::string RefusedColumn(std::string_view message) {
  constexpr std::string_view kFor = "for column ";
  const auto at = message.find(kFor);
  if (at == std::string_view::npos) return {};
  std::string_view rest = message.substr(at + kFor.size());
  std::string_view last;
  // One quoted name, or dotted names each quoted: the column is the last.
  while (!rest.empty() && (rest.front() == '\'' || rest.front() == '`')) {
    const auto close = rest.find(rest.front(), 1);
    // A name cut off before its closing quote is ignored; a complete one before it still counts.
    if (close == std::string_view::npos) break;
    last = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.starts_with('.')) break;
    rest.remove_prefix(1);
  }
  return std::string(last);
}

}  // namespace cr::recording
