/*
 * Hands database connections out to callers and takes them back, keeping open_ equal to the
 * connections and slots that exist under the limit. A statement runs through WithRetry, which gets
 * a Lease from Acquire, calls the driver and tries again on a connection that broke before
 * sending. The Lease's release leads to Put, which passes the connection to a waiter, keeps it
 * idle or closes it. Query moves its Lease into Rows, so the connection comes back only when the
 * cursor closes. Pool state is shared under mu_, while connecting and closing connections are kept
 * outside that lock.
 */
#include "platform/sql/sql.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "utils/convert.h"

namespace cr::sql {
namespace {

using Clock = std::chrono::steady_clock;

Error ClosedError() { return Error("sql: pool is closed"); }

struct Registry {
  Mutex mu;
  // The transparent std::less<> lets Lookup search with a string_view without building a
  // std::string.
  std::map<std::string, std::shared_ptr<driver::Driver>, std::less<>> drivers CR_GUARDED_BY(mu);
};

// Constructed on first use, so drivers may register from static initialisers of any library.
Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: registrations outlive main
  return *registry;
}

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kBytes:
      return "bytes";
    case Value::Kind::kText:
      return "text";
    case Value::Kind::kInt64:
      return "int64";
    case Value::Kind::kUint64:
      return "uint64";
    case Value::Kind::kDouble:
      return "double";
    case Value::Kind::kFloat:
      return "float";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kDateTime:
      return "date-time";
  }
  return "value";
}

// Accepts 999999.0 and -3.0; 2.5 fails the trunc test and 1000000.0 the range test. NaN and
// infinities are refused too, so the cast is always in range.
std::optional<std::int64_t> WholeBelowMillion(double d) {
  if (std::trunc(d) != d || !(std::fabs(d) < 1e6)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

// Gives nullopt for text that does not parse, for a uint64 above the int64 maximum (the break
// leads to the final return), and for NULL, bool and date-time, which share the default case.
std::optional<std::int64_t> ToInt64(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt64:
      return *v.get_if<std::int64_t>();
    case Value::Kind::kUint64: {
      auto u = *v.get_if<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) break;
      return static_cast<std::int64_t>(u);
    }
    case Value::Kind::kBytes:
      return utils::ParseDecimal(v.get_if<Bytes>()->data);
    case Value::Kind::kText:
      return utils::ParseDecimal(*v.get_if<std::string>());
    case Value::Kind::kDouble:
      return WholeBelowMillion(*v.get_if<double>());
    case Value::Kind::kFloat:
      return WholeBelowMillion(*v.get_if<float>());
    default:
      break;
  }
  return std::nullopt;
}

// `column` is the zero-based index from ScanValues, so the first column is reported as column 0.
Error ConvertError(std::size_t column, const Value& v, const char* to) {
  return Error(
      fmt::format("sql: column {}: cannot convert {} to {}", column, KindName(v.kind()), to));
}

}  // namespace

namespace driver {

// A name registered twice keeps the later driver. Pools opened before that hold their own
// shared_ptr and stay with the earlier one.
void Register(std::string name, std::shared_ptr<Driver> driver) {
  Registry& r = TheRegistry();
  MutexLock lk(r.mu);
  r.drivers[std::move(name)] = std::move(driver);
}

std::shared_ptr<Driver> Lookup(std::string_view name) {
  Registry& r = TheRegistry();
  MutexLock lk(r.mu);
  auto it = r.drivers.find(name);
  return it == r.drivers.end() ? nullptr : it->second;
}

}  // namespace driver

Error ScanValues(const std::vector<Value>& row, std::span<const Dest> dests) {
  if (dests.size() != row.size()) {
    return Error(fmt::format("sql: expected {} destination arguments in Scan, not {}", row.size(),
                             dests.size()));
  }
  for (std::size_t i = 0; i < row.size(); ++i) {
    const Value& v = row[i];
    // Tested before the NULL check, because a Value destination is the one kind that accepts NULL.
    if (auto* out = std::get_if<Value*>(&dests[i])) {
      **out = v;
      continue;
    }
    if (v.is_null()) {
      return ConvertError(i, v,
                          std::holds_alternative<std::int64_t*>(dests[i]) ? "int64" : "string");
    }
    if (auto* out = std::get_if<std::int64_t*>(&dests[i])) {
      auto n = ToInt64(v);
      if (!n) return ConvertError(i, v, "int64");
      **out = *n;
    } else {
      *std::get<std::string*>(dests[i]) = ToText(v);
    }
  }
  return Error();
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far must go through Put first. Overwriting conn_ would destroy it
    // while the pool still counted it in open_, losing a slot for good.
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    created_ = other.created_;
  }
  return *this;
}

void Lease::Release() noexcept {
  // Moving conn_ out leaves it null, so a second Release does nothing. pool_ is reset only after
  // Put returns, since it may be the last reference to the pool.
  if (conn_) pool_->Put(std::move(conn_), created_);
  pool_.reset();
}

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    (void)Close();
    lease_ = std::move(other.lease_);
    cursor_ = std::move(other.cursor_);
    row_ = std::move(other.row_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Result<std::vector<std::string>> Rows::Columns() const {
  if (!cursor_) return {{}, Error("sql: rows are closed")};
  return {cursor_->Columns(), Error()};
}

bool Rows::Next() {
  if (!cursor_) return false;
  if (cursor_->Next(row_, err_)) return true;
  row_.clear();
  Error close_err = Close();
  // The failure that ended the rows takes precedence; a failure to close is reported only when
  // reading had none.
  if (err_.ok()) err_ = close_err;
  return false;
}

Error Rows::Close() {
  if (!cursor_) return Error();
  Error err = cursor_->Close();
  // The cursor goes before the lease because it borrows the connection, which another thread may
  // be using as soon as Release returns it.
  cursor_.reset();
  lease_.Release();
  return err;
}

Error Row::ScanAll(std::span<const Dest> dests) {
  if (!err_.ok()) return err_;
  if (read_) return Error("sql: row already read");
  // Set before reading, so a Scan that finds no row or fails to convert also uses up the row.
  read_ = true;
  if (!rows_.Next()) {
    Error err = rows_.Err();
    return err.ok() ? Error("sql: no rows in result set") : err;
  }
  Error err = ScanValues(rows_.Values(), dests);
  Error close_err = rows_.Close();
  return err.ok() ? close_err : err;
}

// Its fields are guarded by the pool's mu_.
struct Pool::Waiter {
  std::condition_variable cv;
  bool done = false;
  // What the waiter was given: a released connection, or a slot to open one, or a failure.
  std::unique_ptr<driver::Conn> conn;
  Clock::time_point created;
  Error err;
};

Pool::Pool(std::shared_ptr<driver::Driver> driver, std::string dsn)
    : driver_(std::move(driver)), dsn_(std::move(dsn)) {}

Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::Open(std::string_view driver_name, std::string dsn) {
  auto driver = driver::Lookup(driver_name);
  if (!driver) return {nullptr, Error(fmt::format("sql: unknown driver \"{}\"", driver_name))};
  // The constructor is private; make_shared cannot reach it.
  return {std::shared_ptr<Pool>(new Pool(std::move(driver), std::move(dsn))), Error()};
}

bool Pool::Expired(Clock::time_point created, Clock::time_point now) const {
  // With max_life_ at 60 s, a connection created at t=100 s expires at t=160 s. The second test
  // retires connections opened before the latest SetSessionSetup, whatever their age.
  return (max_life_.count() > 0 && now - created >= max_life_) || created < setup_since_;
}

// Counts the slot in open_ on the waiter's behalf before it wakes, so no other caller can take it
// in between. The Waiter lives on the stack of its blocked thread, which needs mu_ to continue, so
// the pointer stays valid through notify_one.
void Pool::GrantWaitersLocked() {
  while (!waiters_.empty() && (max_open_ <= 0 || open_ < max_open_)) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    ++open_;
    w->done = true;
    w->cv.notify_one();
  }
}

// Drops from the front, where the connections idle longest are. They are moved to `doomed` so that
// the caller can close them after unlocking, and the freed slots go to waiters.
void Pool::TrimIdleLocked(std::vector<std::unique_ptr<driver::Conn>>& doomed) {
  while (static_cast<std::int64_t>(idle_.size()) > max_idle_) {
    doomed.push_back(std::move(idle_.front().conn));
    idle_.pop_front();
    --open_;
  }
  GrantWaitersLocked();
}

void Pool::SetMaxOpenConns(std::int64_t n) {
  // Declared before the lock: locals are destroyed in reverse order, so mu_ is released before
  // these connections close.
  std::vector<std::unique_ptr<driver::Conn>> doomed;
  MutexLock lk(mu_);
  max_open_ = n;
  // The lowered idle limit is not restored later: after a limit of 1 and then 10 open connections,
  // max_idle_ is still 1.
  if (n > 0 && max_idle_ > n) max_idle_ = n;
  TrimIdleLocked(doomed);
}

void Pool::SetMaxIdleConns(std::int64_t n) {
  std::vector<std::unique_ptr<driver::Conn>> doomed;
  MutexLock lk(mu_);
  if (n < 0) n = 0;
  if (max_open_ > 0 && n > max_open_) n = max_open_;
  max_idle_ = n;
  TrimIdleLocked(doomed);
}

void Pool::SetConnMaxLifetime(std::chrono::nanoseconds d) {
  MutexLock lk(mu_);
  max_life_ = d;
}

void Pool::SetSessionSetup(std::string statement) {
  std::vector<std::unique_ptr<driver::Conn>> doomed;  // closed after the lock is released
  MutexLock lk(mu_);
  session_setup_ = std::move(statement);
  setup_since_ = Clock::now();
  for (Idle& c : idle_) doomed.push_back(std::move(c.conn));
  open_ -= static_cast<std::int64_t>(idle_.size());
  idle_.clear();
  GrantWaitersLocked();
}

void Pool::SetIdleCheckAfter(std::chrono::nanoseconds d) {
  MutexLock lk(mu_);
  idle_check_after_ = d;
}

PoolStats Pool::Stats() const {
  MutexLock lk(mu_);
  return {open_, static_cast<std::int64_t>(idle_.size()),
          static_cast<std::int64_t>(waiters_.size())};
}

Result<Lease> Pool::Acquire(bool fresh) {
  std::vector<std::unique_ptr<driver::Conn>> doomed;  // closed after the lock is released
  MutexLock lk(mu_);
  if (closed_) return {{}, ClosedError()};
  if (!fresh) {
    auto now = Clock::now();
    while (!idle_.empty()) {
      // Takes the most recently returned connection, the one least likely to have been dropped,
      // and works back towards older ones.
      Idle c = std::move(idle_.back());
      idle_.pop_back();
      if (Expired(c.created, now) ||
          (now - c.returned >= idle_check_after_ && !c.conn->IdleAlive())) {
        doomed.push_back(std::move(c.conn));
        --open_;
        continue;
      }
      GrantWaitersLocked();
      return {Lease(shared_from_this(), std::move(c.conn), c.created), Error()};
    }
  }
  if (max_open_ > 0 && open_ >= max_open_) {
    Waiter w;
    waiters_.push_back(&w);
    while (!w.done) lk.Wait(w.cv);
    if (!w.err.ok()) return {{}, w.err};
    if (w.conn) return {Lease(shared_from_this(), std::move(w.conn), w.created), Error()};
    // Otherwise the waiter was given a slot (open_ counts it already).
  } else {
    ++open_;
  }
  GrantWaitersLocked();  // slots freed by discarding dead idle connections
  // The statement is copied and the creation time taken under one lock, which lets Expired tell by
  // time whether a connection was opened with an earlier setup.
  const std::string setup = session_setup_;
  const auto created = Clock::now();
  // Connecting may be slow, so it runs unlocked; the slot is already counted in open_, which keeps
  // other callers within the limit meanwhile.
  lk.Unlock();
  doomed.clear();

  auto [conn, err] = driver_->Connect(dsn_);
  if (err.ok() && !setup.empty()) {
    err = conn->Exec(setup, {}).err;
    if (!err.ok()) conn.reset();
  }
  if (!err.ok()) {
    MutexLock relock(mu_);
    // A failed connect or setup gives its slot back, otherwise waiters could block on a connection
    // that does not exist.
    --open_;
    GrantWaitersLocked();
    return {{}, err};
  }
  return {Lease(shared_from_this(), std::move(conn), created), Error()};
}

// A direct handover leaves open_ unchanged, as the connection only changes hands. An unusable or
// expired one is closed instead, and its slot lets a waiter open its own.
void Pool::Put(std::unique_ptr<driver::Conn> conn, Clock::time_point created) {
  MutexLock lk(mu_);
  const auto now = Clock::now();
  bool reusable = !closed_ && conn->health() == driver::Health::kUsable && !Expired(created, now);
  if (reusable && !waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->created = created;
    w->done = true;
    w->cv.notify_one();
    return;
  }
  if (reusable && static_cast<std::int64_t>(idle_.size()) < max_idle_) {
    idle_.push_back({std::move(conn), created, now});
    return;
  }
  --open_;
  if (!closed_) GrantWaitersLocked();
  lk.Unlock();
  conn.reset();
}

template <typename Call>
auto Pool::WithRetry(Call&& call, bool autocommit, bool fresh)
    -> decltype(call(std::declval<Lease&>())) {
  // A connection that broke before the statement (or the autocommit switch) left is replaced; the
  // last try skips idle connections altogether, since all of them may have been dropped at once
  // by a restart.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    auto [lease, err] = Acquire(fresh || attempt == kAttempts);
    if (!err.ok()) return {{}, std::move(err)};
    // A connection an earlier lease left with autocommit off is switched back first, unless the
    // caller asks for it off.
    Error switched = lease->SetAutocommit(autocommit);
    auto result = switched.ok() ? call(lease) : decltype(call(lease)){{}, std::move(switched)};
    // An empty lease means the call moved the connection into its result. Only kBrokenBeforeSend
    // is retried, because after any other failure the statement may have run. Leaving the
    // iteration destroys the lease, so the broken connection's slot is freed before the next
    // Acquire.
    if (result.err.ok() || !lease || lease->health() != driver::Health::kBrokenBeforeSend ||
        attempt == kAttempts) {
      return result;
    }
  }
}

Error Pool::Ping() {
  return WithRetry([](Lease& l) { return Result<bool>{true, l->Ping()}; }).err;
}

Result<ExecResult> Pool::Exec(std::string_view query, std::span<const Value> args) {
  return WithRetry([&](Lease& l) { return l->Exec(query, args); });
}

Result<Rows> Pool::Query(std::string_view query, std::span<const Value> args) {
  return WithRetry([&](Lease& l) -> Result<Rows> {
    auto [cursor, err] = l->Query(query, args);
    // On failure the lease stays with WithRetry, which reads its health to decide on another try.
    if (!err.ok()) return {{}, std::move(err)};
    return {Rows(std::move(l), std::move(cursor)), Error()};
  });
}

Row Pool::QueryRow(std::string_view query, std::span<const Value> args) {
  return Row(Query(query, args));
}

// The lambda itself cannot fail, so a retry happens only when the autocommit switch finds the
// connection lost.
Result<Lease> Pool::Take(bool fresh, bool autocommit) {
  return WithRetry(
      [](Lease& l) {
        return Result<Lease>{std::move(l), Error()};
      },
      autocommit, fresh);
}

Error Pool::Close() {
  std::deque<Idle> doomed;
  {
    MutexLock lk(mu_);
    closed_ = true;
    // Leased connections stay counted until Put sees closed_ and closes them. The idle ones are
    // swapped out and destroyed on return, after the inner block has unlocked.
    open_ -= static_cast<std::int64_t>(idle_.size());
    doomed.swap(idle_);
    for (Waiter* w : waiters_) {
      w->err = ClosedError();
      w->done = true;
      w->cv.notify_one();
    }
    waiters_.clear();
  }
  return Error();
}

}  // namespace cr::sql
