#include "platform/sql/driver.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sql/mysql/mysql.h"

namespace cr::sql::mysql {
namespace {

using driver::Health;

// Server numbers of MySQL that MariaDB's Connector/C headers do not name.
constexpr unsigned kMysqlCheckConstraintViolated = 3819;
constexpr unsigned kMysqlClientInteractionTimeout = 4031;  // disconnected for inactivity

// Errors after which the connection is gone: the server went away, closed or killed it.
bool LostConnection(unsigned code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_COMMANDS_OUT_OF_SYNC:  // the protocol state is unknown
    case CR_NET_PACKET_TOO_LARGE:  // a packet above the client's limit: the rest is unread
    case CR_MALFORMED_PACKET:
    case CR_SERVER_LOST_EXTENDED:
    case CR_ERR_NET_READ:
    case CR_ERR_NET_WRITE:
    case CR_ERR_NET_UNCOMPRESS:
    case ER_SERVER_SHUTDOWN:
    case ER_ABORTING_CONNECTION:
    case ER_CONNECTION_KILLED:
    case ER_NET_PACKET_TOO_LARGE:  // above max_allowed_packet: the server closes the connection
    case kMysqlClientInteractionTimeout:
      return true;
    default:
      return false;
  }
}

// Refusals of a row for its own content: the same row fails the same way on any connection.
bool RefusesContent(unsigned code) {
  switch (code) {
    case ER_DUP_ENTRY:                        // duplicate of a unique key: the row is there already
    case ER_WARN_DATA_OUT_OF_RANGE:           // out of range for the column
    case WARN_DATA_TRUNCATED:                 // a value the column's type cannot hold (strict mode)
    case ER_TRUNCATED_WRONG_VALUE:            // incorrect date, time or number
    case ER_INVALID_CHARACTER_STRING:         // invalid for the column's character set
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD:  // incorrect integer or string value
    case ER_DATA_TOO_LONG:
    case ER_DUP_ENTRY_WITH_KEY_NAME:
    case ER_CONSTRAINT_FAILED:  // a CHECK constraint (MariaDB)
    case kMysqlCheckConstraintViolated:
      return true;
    default:
      return false;
  }
}

// A statement that waited too long for another session's lock, or was chosen to end a deadlock:
// its transaction, or the statement alone for a lock-wait time-out, was rolled back, and the same
// work may succeed once the other session is done. The connection stays usable.
bool LostToAnotherSession(unsigned code) {
  return code == ER_LOCK_WAIT_TIMEOUT || code == ER_LOCK_DEADLOCK;
}

// The server denied the account a privilege: to log in, to use a database, to run a statement on
// a table, column or routine, or one that needs an administrative privilege.
bool DeniesPrivilege(unsigned code) {
  switch (code) {
    case ER_DBACCESS_DENIED_ERROR:
    case ER_ACCESS_DENIED_ERROR:
    case ER_KILL_DENIED_ERROR:
    case ER_TABLEACCESS_DENIED_ERROR:
    case ER_COLUMNACCESS_DENIED_ERROR:
    case ER_SPECIFIC_ACCESS_DENIED_ERROR:
    case ER_PROCACCESS_DENIED_ERROR:
    case ER_ACCESS_DENIED_NO_PASSWORD_ERROR:
    case ER_ACCESS_DENIED_CHANGE_USER_ERROR:
      return true;
    default:
      return false;
  }
}

ErrorKind KindOf(unsigned code) {
  if (LostConnection(code) || LostToAnotherSession(code)) return ErrorKind::kTransient;
  if (RefusesContent(code)) return ErrorKind::kRefused;
  return ErrorKind::kPermanent;
}

Error MakeError(unsigned code, const char* state, const char* text) {
  std::string message = fmt::format("Error {} ({}): {}", code, state, text);
  if (DeniesPrivilege(code)) return Error::Privilege(std::move(message), static_cast<int>(code));
  return Error(std::move(message), static_cast<int>(code), KindOf(code));
}

Error ConnError(MYSQL* m) { return MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
// The failure of a call on statement `s` of connection `m`: the statement's error, or the
// connection's when the client library left it there (a connection lost, or a server error,
// while the rows of a prepared statement are fetched).
Error StmtError(MYSQL* m, MYSQL_STMT* s) {
  if (mysql_stmt_errno(s) != 0) {
    return MakeError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
  }
  if (mysql_errno(m) != 0) return ConnError(m);
  return MakeError(CR_UNKNOWN_ERROR, "HY000", "the client library gave no error for a failed call");
}

// The bytes of a statement's arguments (texts and blobs whole, 8 for any other value): a lower
// bound of the size of the packet that sends it.
std::size_t ArgumentBytes(std::span<const Value> args) {
  std::size_t n = 0;
  for (const Value& v : args) {
    if (const auto* text = v.get_if<std::string>()) {
      n += text->size();
    } else if (const auto* bytes = v.get_if<Bytes>()) {
      n += bytes->data.size();
    } else {
      n += 8;
    }
  }
  return n;
}

// `err` naming the likely cause when the server dropped the connection on a statement of `sent`
// bytes, more than its max_allowed_packet of `limit` (0: not known). Which error the client sees
// depends on the timing: the server's own 1153 when the client reads it, 2006 or 2013 when the
// client is still writing as the connection closes.
Error WithPacketHint(Error err, std::size_t sent, std::uint64_t limit) {
  const int code = err.code();
  if (limit == 0 || sent <= limit ||
      (code != CR_SERVER_GONE_ERROR && code != CR_SERVER_LOST && code != ER_NET_PACKET_TOO_LARGE)) {
    return err;
  }
  return err.WithMessage(
      fmt::format("{} (the statement's {} bytes exceed the server's "
                  "max_allowed_packet of {} bytes)",
                  err.message(), sent, limit));
}

// Errors saying that a prepared statement no longer fits what the server has: it is closed and
// prepared again.
bool StaleStatement(unsigned code) {
  switch (code) {
    case ER_NEED_REPREPARE:        // not run: the server could not prepare it again itself
    case ER_UNKNOWN_STMT_HANDLER:  // not run: the server no longer has the statement
    case CR_NEW_STMT_METADATA:     // run: its result columns changed since it was prepared
      return true;
    default:
      return false;
  }
}

// What a statement's first keyword (after blanks and opening parentheses) says of running it a
// second time.
enum class Repeat {
  kHarmless,    // it only reads (SELECT, WITH, SHOW, ...)
  kProcedure,   // CALL: its result sets are described afresh at every execution
  kNotHarmless  // anything else, e.g. INSERT ... RETURNING
};

Repeat RepeatOf(std::string_view query) {
  std::size_t at = 0;
  while (at < query.size() &&
         (std::isspace(static_cast<unsigned char>(query[at])) || query[at] == '(')) {
    ++at;
  }
  std::size_t end = at;
  while (end < query.size() && std::isalpha(static_cast<unsigned char>(query[end]))) ++end;
  std::string word(query.substr(at, end - at));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (word == "CALL") return Repeat::kProcedure;
  for (std::string_view read :
       {"SELECT", "WITH", "SHOW", "VALUES", "TABLE", "DESC", "DESCRIBE", "EXPLAIN"}) {
    if (word == read) return Repeat::kHarmless;
  }
  return Repeat::kNotHarmless;
}

// Replaces every occurrence of `secret` in `text`.
std::string Scrub(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

struct MysqlClose {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtClose {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlClose>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;
using ResPtr = std::unique_ptr<MYSQL_RES, ResFree>;

// Bound statement arguments; the binds point into `slots` and into the caller's values, which
// must outlive the execution. Up to kInline arguments are held in the object itself, so that a
// statement executed once per message allocates nothing here.
class Params {
 public:
  explicit Params(std::span<const Value> args) {
    if (args.size() > kInline) {
      heap_binds_.resize(args.size());
      heap_slots_.resize(args.size());
      binds_ = heap_binds_.data();
      slots_ = heap_slots_.data();
    }
    std::memset(binds_, 0, args.size() * sizeof(MYSQL_BIND));
    for (std::size_t i = 0; i < args.size(); ++i) Bind(args[i], binds_[i], slots_[i]);
  }
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;
  MYSQL_BIND* binds() { return binds_; }

 private:
  struct Slot {
    union {
      long long i;
      double d;
      float f;
      signed char b;
    };
    MYSQL_TIME time;
    unsigned long length;
  };

  static void BindBytes(const std::string& s, enum_field_types type, MYSQL_BIND& b, Slot& slot) {
    b.buffer_type = type;
    b.buffer = const_cast<char*>(s.data());
    slot.length = s.size();
    b.buffer_length = slot.length;
    b.length = &slot.length;
  }

  static void Bind(const Value& v, MYSQL_BIND& b, Slot& slot) {
    switch (v.kind()) {
      case Value::Kind::kNull:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case Value::Kind::kBytes:
        BindBytes(v.get_if<Bytes>()->data, MYSQL_TYPE_BLOB, b, slot);
        break;
      case Value::Kind::kText:
        BindBytes(*v.get_if<std::string>(), MYSQL_TYPE_STRING, b, slot);
        break;
      case Value::Kind::kInt64:
      case Value::Kind::kUint64:
        slot.i = v.kind() == Value::Kind::kInt64
                     ? *v.get_if<std::int64_t>()
                     : static_cast<long long>(*v.get_if<std::uint64_t>());
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &slot.i;
        b.is_unsigned = v.kind() == Value::Kind::kUint64;
        break;
      case Value::Kind::kDouble:
        slot.d = *v.get_if<double>();
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &slot.d;
        break;
      case Value::Kind::kFloat:
        slot.f = *v.get_if<float>();
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &slot.f;
        break;
      case Value::Kind::kBool:
        slot.b = *v.get_if<bool>() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &slot.b;
        break;
      case Value::Kind::kDateTime: {
        // Sent as the UTC date and time, to the microsecond.
        using namespace std::chrono;
        auto t = floor<microseconds>(v.get_if<DateTime>()->time);
        auto day = floor<days>(t);
        year_month_day ymd{day};
        hh_mm_ss<microseconds> tod{t - day};
        std::memset(&slot.time, 0, sizeof slot.time);
        slot.time.year = static_cast<unsigned>(int(ymd.year()));
        slot.time.month = unsigned(ymd.month());
        slot.time.day = unsigned(ymd.day());
        slot.time.hour = static_cast<unsigned>(tod.hours().count());
        slot.time.minute = static_cast<unsigned>(tod.minutes().count());
        slot.time.second = static_cast<unsigned>(tod.seconds().count());
        slot.time.second_part = static_cast<unsigned long>(tod.subseconds().count());
        slot.time.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &slot.time;
        break;
      }
    }
  }

  static constexpr std::size_t kInline = 16;
  std::array<MYSQL_BIND, kInline> inline_binds_;
  std::array<Slot, kInline> inline_slots_;
  std::vector<MYSQL_BIND> heap_binds_;
  std::vector<Slot> heap_slots_;
  MYSQL_BIND* binds_ = inline_binds_.data();
  Slot* slots_ = inline_slots_.data();
};

// The arguments of a statement executed for many rows at once: one array per placeholder, of
// integers or of text pointers and lengths, with a NULL indicator per row; they point into the
// caller's values, which must outlive the execution. Other kinds, or a placeholder whose values
// differ in kind, leave it not ok().
class BulkParams {
 public:
  BulkParams(std::span<const Value> args, std::size_t rows)
      : columns_(args.size() / rows), binds_(columns_), cols_(columns_) {
    std::memset(binds_.data(), 0, binds_.size() * sizeof(MYSQL_BIND));
    for (std::size_t c = 0; c < columns_ && ok_; ++c) BindColumn(args, rows, c);
  }
  bool ok() const { return ok_; }
  MYSQL_BIND* binds() { return binds_.data(); }

 private:
  struct Column {
    std::vector<long long> ints;
    std::vector<char*> texts;
    std::vector<unsigned long> lengths;
    std::vector<char> indicators;
  };

  void BindColumn(std::span<const Value> args, std::size_t rows, std::size_t c) {
    Column& col = cols_[c];
    MYSQL_BIND& b = binds_[c];
    std::optional<Value::Kind> kind;
    col.indicators.assign(rows, STMT_INDICATOR_NONE);
    for (std::size_t r = 0; r < rows; ++r) {
      const Value& v = args[r * columns_ + c];
      if (v.is_null()) {
        col.indicators[r] = STMT_INDICATOR_NULL;
      } else if (!kind) {
        kind = v.kind();
      } else if (*kind != v.kind()) {
        ok_ = false;
        return;
      }
    }
    const Value::Kind k = kind.value_or(Value::Kind::kNull);
    switch (k) {
      case Value::Kind::kInt64:
      case Value::Kind::kUint64:
        col.ints.resize(rows);
        for (std::size_t r = 0; r < rows; ++r) {
          const Value& v = args[r * columns_ + c];
          if (const auto* i = v.get_if<std::int64_t>()) col.ints[r] = *i;
          if (const auto* u = v.get_if<std::uint64_t>()) col.ints[r] = static_cast<long long>(*u);
        }
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = col.ints.data();
        b.is_unsigned = k == Value::Kind::kUint64;
        break;
      case Value::Kind::kText:
      case Value::Kind::kBytes:
      case Value::Kind::kNull:
        col.texts.resize(rows);
        col.lengths.resize(rows);
        for (std::size_t r = 0; r < rows; ++r) {
          const Value& v = args[r * columns_ + c];
          const std::string* s = k == Value::Kind::kText ? v.get_if<std::string>() : nullptr;
          if (const auto* bytes = v.get_if<Bytes>()) s = &bytes->data;
          col.texts[r] = s ? const_cast<char*>(s->data()) : nullptr;
          col.lengths[r] = s ? s->size() : 0;
        }
        b.buffer_type = k == Value::Kind::kBytes ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = col.texts.data();
        b.length = col.lengths.data();
        break;
      default:
        ok_ = false;
        return;
    }
    b.u.indicator = col.indicators.data();
  }

  const std::size_t columns_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<Column> cols_;
  bool ok_ = true;
};

std::vector<std::string> ColumnNames(std::span<const MYSQL_FIELD> fields) {
  std::vector<std::string> names;
  names.reserve(fields.size());
  for (const MYSQL_FIELD& f : fields) names.emplace_back(f.name, f.name_length);
  return names;
}

std::span<const MYSQL_FIELD> Fields(MYSQL_RES* meta) {
  if (!meta) return {};
  return {mysql_fetch_fields(meta), mysql_num_fields(meta)};
}

class Conn final : public driver::Conn {
 public:
  // `max_packet`: the server's max_allowed_packet, 0 when not known.
  Conn(MysqlPtr m, std::uint64_t max_packet) : m_(std::move(m)), max_packet_(max_packet) {}
  ~Conn() override {  // statements before their connection
    last_ = nullptr;
    cache_.clear();
    once_.reset();
  }

  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) override;
  Result<ExecResult> ExecRows(std::string_view query, std::span<const Value> args,
                              std::size_t rows) override;
  Result<std::unique_ptr<driver::Cursor>> Query(std::string_view query,
                                                std::span<const Value> args) override;
  Error Ping() override {
    if (mysql_ping(m_.get()) == 0) return Ok();
    // A ping changes nothing, so the pool may try another connection.
    return Fail(ConnError(m_.get()), Health::kBrokenBeforeSend);
  }
  Health health() const noexcept override { return health_; }
  Error SwitchAutocommit(bool on) override {
    if (mysql_autocommit(m_.get(), on) == 0) return Ok();
    // A session setting changes no data, so the pool may try another connection.
    return Fail(ConnError(m_.get()), Health::kBrokenBeforeSend);
  }
  bool IdleAlive() noexcept override {
    if (SocketClosed()) return false;
    const int fd = static_cast<int>(mysql_get_socket(m_.get()));
    pollfd p{fd, POLLIN | POLLPRI, 0};
    // An idle connection has nothing to read: data, an end of file or an error there means the
    // server has closed it or is about to.
    return ::poll(&p, 1, 0) == 0;
  }

  // The outcome of a call. Fail records `lost` for the first failure that lost the connection:
  // a lost connection stays lost whatever later calls on it report (freeing rows already read,
  // or a call refused before anything is sent, succeeds or fails without the server), so that
  // the pool closes it when it comes back.
  Error Ok() { return Error(); }
  Error Fail(Error err, Health lost = Health::kBroken) {
    if (health_ != Health::kUsable || err.code() <= 0) return err;
    if (LostConnection(static_cast<unsigned>(err.code()))) {
      health_ = lost;
    } else if (SocketClosed()) {
      // Lost whatever number the client library reported: it closed the connection.
      health_ = lost;
      return err.WithKind(ErrorKind::kTransient);
    }
    return err;
  }
  // The client library closes the socket of a connection it found lost.
  bool SocketClosed() const { return static_cast<int>(mysql_get_socket(m_.get())) < 0; }
  Error FailConn() { return Fail(ConnError(m_.get())); }
  Error FailStmt(MYSQL_STMT* s) { return Fail(StmtError(m_.get(), s)); }
  // Reads and drops the further result sets of the text statement just run.
  Error DrainResults();
  // Drops the unread rows and further results of prepared statement `s`; a statement found stale
  // meanwhile is closed then.
  Error FreeResults(MYSQL_STMT* s);
  // The result columns of the execution of `s` just made. The client library keeps in the
  // statement the names of when it was prepared, and sets only the types afresh; the server sends
  // the columns again once when they change, which the library leaves on the connection. Such a
  // statement is used for these rows with the columns sent, and prepared again for the next call.
  std::span<const MYSQL_FIELD> ExecutionFields(MYSQL_STMT* s);
  MYSQL* mysql() const { return m_.get(); }

 private:
  static constexpr std::size_t kCacheSize = 16;
  struct Cached {
    StmtPtr stmt;
    std::uint64_t last_use = 0;
  };
  // Looks up a statement's text without copying it into a key.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  // The prepared statement for `query`, from the cache or prepared now (evicting the least
  // recently used one when the cache is full). A statement that returns rows and may not run
  // twice (INSERT ... RETURNING) is not cached: it is kept for the call only, so that a changed
  // result layout never needs it run again.
  Result<MYSQL_STMT*> Prepare(std::string_view query);
  // Takes `s`, just executed, out of the cache when it returned rows and may not run twice.
  void KeepForThisCall(MYSQL_STMT* s, std::string_view query);
  // Closes the statement of `query` held by the connection.
  void Forget(std::string_view query);
  // Prepares if need be, binds `args` and executes; the results are still to be read. A cached
  // statement that no longer fits the server's tables is prepared again and run again when that
  // is harmless: when it never ran, or when it is a plain read.
  Result<MYSQL_STMT*> Execute(std::string_view query, std::span<const Value> args);
  Result<ExecResult> ExecText(std::string_view query);

  MysqlPtr m_;
  const std::uint64_t max_packet_;
  Health health_ = Health::kUsable;
  using Cache = std::unordered_map<std::string, Cached, TextHash, std::equal_to<>>;
  // Takes an entry out of the cache.
  void Drop(Cache::iterator it) {
    last_ = nullptr;
    cache_.erase(it);
  }

  Cache cache_;
  // The entry used last, compared first: a connection mostly runs one statement again and again
  // (an entry's address outlives other entries' insertions). Null once any entry is dropped.
  Cache::value_type* last_ = nullptr;
  std::uint64_t uses_ = 0;
  std::string once_text_;  // the statement prepared for one call only, and its text
  StmtPtr once_;
  MYSQL_STMT* stale_ = nullptr;  // a statement to prepare again once its rows are read
};

// Rows of a statement sent as text: every value arrives as bytes or NULL.
class TextCursor final : public driver::Cursor {
 public:
  TextCursor(Conn& conn, ResPtr res)
      : conn_(conn), res_(std::move(res)), columns_(ColumnNames(Fields(res_.get()))) {}
  ~TextCursor() override { (void)Close(); }
  const std::vector<std::string>& Columns() const override { return columns_; }

  bool Next(std::vector<Value>& row, Error& err) override {
    if (!res_) return false;
    MYSQL_ROW r = mysql_fetch_row(res_.get());
    if (!r) {
      if (mysql_errno(conn_.mysql()) != 0) err = conn_.FailConn();
      return false;
    }
    unsigned long* lengths = mysql_fetch_lengths(res_.get());
    row.resize(columns_.size());
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (r[i]) {
        row[i] = Bytes{std::string(r[i], lengths[i])};
      } else {
        row[i] = Null{};
      }
    }
    return true;
  }

  Error Close() override {
    if (!res_) return Error();
    res_.reset();  // reads and drops the unread rows
    if (mysql_errno(conn_.mysql()) != 0) return conn_.FailConn();
    return conn_.DrainResults();
  }

 private:
  Conn& conn_;
  ResPtr res_;  // null when closed or when the statement has no result set
  std::vector<std::string> columns_;
};

// Rows of a prepared statement in the binary protocol.
class BinaryCursor final : public driver::Cursor {
 public:
  BinaryCursor(Conn& conn, MYSQL_STMT* stmt) : conn_(conn), stmt_(stmt) {
    std::span<const MYSQL_FIELD> fields = conn.ExecutionFields(stmt);
    columns_ = ColumnNames(fields);
    if (fields.empty()) return;
    cols_.resize(columns_.size());
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      const MYSQL_FIELD& f = fields[i];
      switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
          cols_[i].kind = (f.flags & UNSIGNED_FLAG) ? Kind::kUnsigned : Kind::kSigned;
          break;
        case MYSQL_TYPE_FLOAT:
          cols_[i].kind = Kind::kFloat;
          break;
        case MYSQL_TYPE_DOUBLE:
          cols_[i].kind = Kind::kDouble;
          break;
        default:
          cols_[i].kind = Kind::kBytes;
          cols_[i].buf.resize(64);
      }
    }
    BindColumns();
  }
  ~BinaryCursor() override { (void)Close(); }
  const std::vector<std::string>& Columns() const override { return columns_; }

  bool Next(std::vector<Value>& row, Error& err) override {
    if (!stmt_ || cols_.empty()) return false;
    int rc = mysql_stmt_fetch(stmt_);
    if (rc == MYSQL_NO_DATA) return false;
    if (rc == 1) {
      err = conn_.FailStmt(stmt_);
      return false;
    }
    if (rc == MYSQL_DATA_TRUNCATED && !FetchTruncated(err)) return false;
    row.resize(cols_.size());
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      const Column& c = cols_[i];
      if (c.is_null) {
        row[i] = Null{};
        continue;
      }
      switch (c.kind) {
        case Kind::kSigned:
          row[i] = static_cast<std::int64_t>(c.i);
          break;
        case Kind::kUnsigned:
          row[i] = static_cast<std::uint64_t>(c.i);
          break;
        case Kind::kFloat:
          row[i] = c.f;
          break;
        case Kind::kDouble:
          row[i] = c.d;
          break;
        case Kind::kBytes:
          row[i] = Bytes{c.buf.substr(0, c.length)};
          break;
      }
    }
    return true;
  }

  Error Close() override {
    if (!stmt_) return Error();
    return conn_.FreeResults(std::exchange(stmt_, nullptr));
  }

 private:
  enum class Kind { kSigned, kUnsigned, kFloat, kDouble, kBytes };
  struct Column {
    Kind kind = Kind::kBytes;
    long long i = 0;
    double d = 0;
    float f = 0;
    std::string buf;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };

  void BindColumns() {
    binds_.assign(cols_.size(), MYSQL_BIND{});
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      Column& c = cols_[i];
      MYSQL_BIND& b = binds_[i];
      b.is_null = &c.is_null;
      b.error = &c.error;
      b.length = &c.length;
      switch (c.kind) {
        case Kind::kSigned:
        case Kind::kUnsigned:
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &c.i;
          b.is_unsigned = c.kind == Kind::kUnsigned;
          break;
        case Kind::kFloat:
          b.buffer_type = MYSQL_TYPE_FLOAT;
          b.buffer = &c.f;
          break;
        case Kind::kDouble:
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &c.d;
          break;
        case Kind::kBytes:
          // Dates, times and decimals arrive converted to their text form.
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = c.buf.data();
          b.buffer_length = c.buf.size();
          break;
      }
    }
    mysql_stmt_bind_result(stmt_, binds_.data());
  }

  // Grows the buffers of the columns that did not fit and fetches them again.
  bool FetchTruncated(Error& err) {
    bool grew = false;
    for (std::size_t i = 0; i < cols_.size(); ++i) {
      Column& c = cols_[i];
      if (c.kind != Kind::kBytes || !c.error || c.length <= c.buf.size()) continue;
      c.buf.resize(c.length);
      binds_[i].buffer = c.buf.data();
      binds_[i].buffer_length = c.buf.size();
      if (mysql_stmt_fetch_column(stmt_, &binds_[i], static_cast<unsigned>(i), 0) != 0) {
        err = conn_.FailStmt(stmt_);
        return false;
      }
      grew = true;
    }
    if (grew) mysql_stmt_bind_result(stmt_, binds_.data());
    return true;
  }

  Conn& conn_;
  MYSQL_STMT* stmt_;  // borrowed from the connection's statement cache; null once closed
  std::vector<std::string> columns_;
  std::vector<Column> cols_;
  std::vector<MYSQL_BIND> binds_;
};

Error Conn::DrainResults() {
  for (;;) {
    int rc = mysql_next_result(m_.get());
    if (rc < 0) return Ok();
    if (rc > 0) return FailConn();
    ResPtr(mysql_store_result(m_.get())).reset();  // any result set is dropped at once
  }
}

Error Conn::FreeResults(MYSQL_STMT* s) {
  Error err = Ok();
  if (mysql_stmt_free_result(s) != 0) {
    err = FailStmt(s);
  } else {
    while (mysql_stmt_more_results(s)) {
      int rc = mysql_stmt_next_result(s);
      if (rc < 0) break;
      if (rc > 0 || mysql_stmt_free_result(s) != 0) {
        err = FailStmt(s);
        break;
      }
    }
  }
  // The client library drops a failure met while it reads rows away, but closes the socket.
  if (err.ok() && SocketClosed()) {
    err = Fail(MakeError(CR_SERVER_LOST, "HY000", "Lost connection to server during query"));
  }
  if (s == stale_) {
    stale_ = nullptr;
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.stmt.get() == s) {
        Drop(it);
        break;
      }
    }
  }
  return err;
}

std::span<const MYSQL_FIELD> Conn::ExecutionFields(MYSQL_STMT* s) {
  const unsigned n = mysql_stmt_field_count(s);
  if (n == 0) return {};
  if (m_->fields && m_->fields != s->fields && m_->field_count == n) {
    for (unsigned i = 0; i < n; ++i) {
      std::string_view sent(m_->fields[i].name, m_->fields[i].name_length);
      if (sent != std::string_view(s->fields[i].name, s->fields[i].name_length)) {
        stale_ = s;
        return {m_->fields, n};
      }
    }
  }
  return {s->fields, n};
}

Result<MYSQL_STMT*> Conn::Prepare(std::string_view query) {
  if (last_ && last_->first == query) {
    last_->second.last_use = ++uses_;
    return {last_->second.stmt.get(), Error()};
  }
  if (auto it = cache_.find(query); it != cache_.end()) {
    it->second.last_use = ++uses_;
    last_ = &*it;
    return {it->second.stmt.get(), Error()};
  }
  once_.reset();
  StmtPtr stmt(mysql_stmt_init(m_.get()));
  if (!stmt) return {nullptr, FailConn()};
  if (mysql_stmt_prepare(stmt.get(), query.data(), query.size()) != 0) {
    // Preparing changes no data, so after a lost connection the pool may go elsewhere.
    return {nullptr, Fail(StmtError(m_.get(), stmt.get()), Health::kBrokenBeforeSend)};
  }
  MYSQL_STMT* raw = stmt.get();
  if (mysql_stmt_field_count(raw) > 0 && RepeatOf(query) == Repeat::kNotHarmless) {
    once_text_.assign(query);
    once_ = std::move(stmt);
    return {raw, Error()};
  }
  if (cache_.size() >= kCacheSize) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.last_use < oldest->second.last_use) oldest = it;
    }
    Drop(oldest);
  }
  last_ = &*cache_.emplace(std::string(query), Cached{std::move(stmt), ++uses_}).first;
  return {raw, Error()};
}

void Conn::KeepForThisCall(MYSQL_STMT* s, std::string_view query) {
  if (mysql_stmt_field_count(s) == 0 || s == once_.get()) return;
  if (RepeatOf(query) != Repeat::kNotHarmless) return;
  auto it = cache_.find(query);
  if (it == cache_.end()) return;
  once_text_.assign(query);
  once_ = std::move(it->second.stmt);
  Drop(it);
}

void Conn::Forget(std::string_view query) {
  if (auto it = cache_.find(query); it != cache_.end()) Drop(it);
  if (once_ && once_text_ == query) once_.reset();
}

Result<MYSQL_STMT*> Conn::Execute(std::string_view query, std::span<const Value> args) {
  for (int attempt = 1;; ++attempt) {
    auto [stmt, err] = Prepare(query);
    if (!err.ok()) return {nullptr, err};
    if (mysql_stmt_param_count(stmt) != args.size()) {
      return {nullptr, Fail(Error(fmt::format("mysql: the statement has {} placeholders, given {} "
                                              "arguments",
                                              mysql_stmt_param_count(stmt), args.size())))};
    }
    Params params(args);
    if (mysql_stmt_bind_param(stmt, params.binds()) != 0) return {nullptr, FailStmt(stmt)};
    if (mysql_stmt_execute(stmt) == 0) {
      // Some statements (INSERT ... RETURNING) are described as returning rows only when run.
      KeepForThisCall(stmt, query);
      return {stmt, Ok()};
    }
    const unsigned code = mysql_stmt_errno(stmt);
    Error failed = WithPacketHint(FailStmt(stmt), ArgumentBytes(args), max_packet_);
    if (!StaleStatement(code) || health_ != Health::kUsable) return {nullptr, failed};
    // The rows of a changed layout are still on the wire: the reset reads them away, so that the
    // connection is ready for the next statement.
    if (code == CR_NEW_STMT_METADATA && mysql_stmt_reset(stmt) != 0) {
      return {nullptr, FailStmt(stmt)};
    }
    Forget(query);
    if (attempt > 1 || (code == CR_NEW_STMT_METADATA && RepeatOf(query) != Repeat::kHarmless)) {
      return {nullptr, failed};
    }
  }
}

Result<ExecResult> Conn::ExecText(std::string_view query) {
  if (mysql_real_query(m_.get(), query.data(), query.size()) != 0) {
    return {{}, WithPacketHint(FailConn(), query.size(), max_packet_)};
  }
  ResPtr(mysql_store_result(m_.get())).reset();  // any result set is dropped at once
  if (mysql_errno(m_.get()) != 0) return {{}, FailConn()};
  ExecResult result({static_cast<std::int64_t>(mysql_insert_id(m_.get())), Error()},
                    {static_cast<std::int64_t>(mysql_affected_rows(m_.get())), Error()});
  if (Error err = DrainResults(); !err.ok()) return {{}, err};
  return {result, Error()};
}

Result<ExecResult> Conn::Exec(std::string_view query, std::span<const Value> args) {
  if (args.empty()) return ExecText(query);
  auto [stmt, err] = Execute(query, args);
  if (!err.ok()) return {{}, err};
  ExecResult result({static_cast<std::int64_t>(mysql_stmt_insert_id(stmt)), Error()},
                    {static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt)), Error()});
  // A statement may still carry rows or further results (a procedure call); read them away.
  if (mysql_stmt_field_count(stmt) > 0) {
    BinaryCursor rest(*this, stmt);
    if (Error close_err = rest.Close(); !close_err.ok()) return {{}, close_err};
  } else if (Error close_err = FreeResults(stmt); !close_err.ok()) {
    return {{}, close_err};
  }
  return {result, Error()};
}

Result<ExecResult> Conn::ExecRows(std::string_view query, std::span<const Value> args,
                                  std::size_t rows) {
  if (rows == 0 || args.size() % rows != 0) {
    return {{},
            Fail(Error(fmt::format("mysql: {} arguments do not make {} rows", args.size(), rows)))};
  }
  auto [stmt, err] = Prepare(query);
  if (!err.ok()) return {{}, err};
  // MySQL servers take no bulk execution: the caller sends the rows otherwise.
  unsigned long caps = 0, extended = 0;
  mariadb_get_infov(m_.get(), MARIADB_CONNECTION_SERVER_CAPABILITIES, &caps);
  mariadb_get_infov(m_.get(), MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &extended);
  if ((caps & CLIENT_MYSQL) || !(extended & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32))) {
    return {{}, Error("mysql: the server takes no rows together", driver::kNoBulk)};
  }
  if (mysql_stmt_param_count(stmt) * rows != args.size()) {
    return {{},
            Fail(Error(fmt::format("mysql: the statement has {} placeholders, given {} "
                                   "arguments for {} rows",
                                   mysql_stmt_param_count(stmt), args.size(), rows)))};
  }
  BulkParams params(args, rows);
  if (!params.ok()) {
    return {{},
            Error("mysql: the rows' values differ in kind or cannot go together", driver::kNoBulk)};
  }
  unsigned int size = static_cast<unsigned int>(rows);
  mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size);
  const bool ran =
      mysql_stmt_bind_param(stmt, params.binds()) == 0 && mysql_stmt_execute(stmt) == 0;
  const unsigned code = ran ? 0 : mysql_stmt_errno(stmt);
  Error failed = ran ? Error() : WithPacketHint(FailStmt(stmt), ArgumentBytes(args), max_packet_);
  // The cached statement goes back to one row per execution.
  unsigned int one = 0;
  mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &one);
  if (!ran) {
    if (StaleStatement(code) && health_ == Health::kUsable) Forget(query);
    return {{}, failed};
  }
  ExecResult result({static_cast<std::int64_t>(mysql_stmt_insert_id(stmt)), Error()},
                    {static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt)), Error()});
  if (Error close_err = FreeResults(stmt); !close_err.ok()) return {{}, close_err};
  Ok();
  return {result, Error()};
}

Result<std::unique_ptr<driver::Cursor>> Conn::Query(std::string_view query,
                                                    std::span<const Value> args) {
  if (args.empty()) {
    if (mysql_real_query(m_.get(), query.data(), query.size()) != 0) return {nullptr, FailConn()};
    ResPtr res(mysql_use_result(m_.get()));
    if (!res && mysql_errno(m_.get()) != 0) return {nullptr, FailConn()};
    return {std::make_unique<TextCursor>(*this, std::move(res)), Ok()};
  }
  auto [stmt, err] = Execute(query, args);
  if (!err.ok()) return {nullptr, err};
  return {std::make_unique<BinaryCursor>(*this, stmt), Error()};
}

class Driver final : public driver::Driver {
 public:
  Result<std::unique_ptr<driver::Conn>> Connect(std::string_view dsn_text) override {
    auto [dsn, err] = ParseDsn(dsn_text);
    if (!err.ok()) return {nullptr, err};
    MysqlPtr m(mysql_init(nullptr));
    if (!m) return {nullptr, Error("mysql: out of memory")};
    unsigned protocol = MYSQL_PROTOCOL_TCP;  // "localhost" too goes over TCP
    unsigned no = 0;
    mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &no);
    // A server that stops answering fails the call after these, as a lost connection.
    if (dsn.connect_timeout > 0) {
      mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &dsn.connect_timeout);
    }
    if (dsn.read_timeout > 0) mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &dsn.read_timeout);
    if (dsn.write_timeout > 0) mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &dsn.write_timeout);
    if (!mysql_real_connect(m.get(), dsn.host.c_str(), dsn.user.c_str(), dsn.password.c_str(),
                            dsn.database.empty() ? nullptr : dsn.database.c_str(), dsn.port,
                            nullptr, CLIENT_MULTI_RESULTS)) {
      Error e = ConnError(m.get());
      return {nullptr, e.WithMessage(Scrub(e.message(), dsn.password))};
    }
    if (Error cs = SetCharset(m.get(), dsn.charsets); !cs.ok()) return {nullptr, cs};
    const std::uint64_t max_packet = MaxPacket(m.get());
    return {std::make_unique<Conn>(std::move(m), max_packet), Error()};
  }

 private:
  // The server's max_allowed_packet for this session, for the log line of a statement it drops;
  // 0 when it can't be read (the connection's next call then sees why).
  static std::uint64_t MaxPacket(MYSQL* m) {
    constexpr std::string_view kQuery = "SELECT @@max_allowed_packet";
    if (mysql_real_query(m, kQuery.data(), kQuery.size()) != 0) return 0;
    ResPtr res(mysql_store_result(m));
    MYSQL_ROW row = res ? mysql_fetch_row(res.get()) : nullptr;
    std::uint64_t value = 0;
    if (row && row[0]) std::from_chars(row[0], row[0] + std::strlen(row[0]), value);
    return value;
  }

  // The first of `charsets` that the server accepts; none given keeps the client's default.
  static Error SetCharset(MYSQL* m, const std::vector<std::string>& charsets) {
    if (charsets.empty()) return Error();
    Error last;
    for (const std::string& cs : charsets) {
      if (mysql_set_character_set(m, cs.c_str()) == 0) return Error();
      last = ConnError(m);
      if (last.transient()) return last;
    }
    return Error(fmt::format("mysql: the server accepted none of the character sets {}: {}",
                             fmt::join(charsets, ","), last.message()),
                 last.code());
  }
};

[[maybe_unused]] const bool registered = [] {
  mysql_library_init(0, nullptr, nullptr);  // once, before any thread connects
  driver::Register(std::string(kDriverName), std::make_shared<Driver>());
  return true;
}();

}  // namespace
}  // namespace cr::sql::mysql
