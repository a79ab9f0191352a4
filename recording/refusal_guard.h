#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/thread_annotations.h"

namespace cr::recording {

// When a run of refusals holds (RefusalGuard).
struct RefusalSettings {
  std::int64_t run = 10;                    // refusals in a row that hold; <= 0: no such rule
  std::chrono::milliseconds window{10000};  // a run this long holds; <= 0: no such rule

  // The settings of the configuration's keys: 0 keeps a default, a negative value turns the
  // rule off.
  static RefusalSettings Of(std::int64_t run, std::int64_t window_ms);
};

// Tells a row the table refuses for its own content from a table that refuses every row.
//
// A refused row is passed over (acknowledged without a row) while refusals are rare. When they
// come in a run, with no accepted row in between, `run` of them in a row (counted over every
// caller, whatever the partition) or refusals only for `window` from the run's first one, the
// table is taken to be at fault (a column narrowed, a wrong character set): from then on every
// refused row is held, kept and tried again like a transient failure, until a row is accepted.
// The same run of genuinely bad rows with nothing good between them is held as well: it waits
// for a good row or for the operator.
//
// Thread safety: every member may be called from any thread at once.
class RefusalGuard {
 public:
  using Clock = std::chrono::steady_clock;

  struct Verdict {
    bool hold = false;  // false: acknowledge the row; true: keep it and try it again later
    // Set only by the refusal that starts a hold: the one line to log, naming the error and its
    // column and saying that every row is refused.
    std::string line;
  };

  explicit RefusalGuard(RefusalSettings settings = {}) : settings_(settings) {}
  RefusalGuard(const RefusalGuard&) = delete;
  RefusalGuard& operator=(const RefusalGuard&) = delete;

  // The insert of one row was refused for its content with `err`, at `now` (which must not go
  // back between calls).
  Verdict Refused(Clock::time_point now, const Error& err);

  // A row was accepted: the run ends. Returns the line to log when that ends a hold, else empty.
  std::string Accepted();

  // True from the refusal that starts a hold until the next Accepted.
  bool holding() const;

 private:
  const RefusalSettings settings_;
  mutable Mutex mu_;
  std::int64_t refusals_ CR_GUARDED_BY(mu_) = 0;        // refusals since the last accepted row
  Clock::time_point first_refusal_ CR_GUARDED_BY(mu_);  // when the run began
  bool holding_ CR_GUARDED_BY(mu_) = false;
};

// The column a server's refusal names ("for column 'region'", or the last part of "for column
// `db`.`t`.`region`"); empty when the text names none.
std::string RefusedColumn(std::string_view message);

}  // namespace cr::recording
