/*
 * Implements the pool's driver, connection and cursor interfaces on ODBC handles. Connect opens a
 * connection handle and wraps it in a Conn, whose Run allocates, binds and executes for each kind
 * of call; Query then passes the live statement to a Cursor that fetches row by row. ODBC keeps
 * error details on the handle, so they must be read through Diagnostics before the handle is freed
 * or used again. Conn::Fail turns a lost connection into the health that the pool sees, and a
 * Cursor reports its fetch failures through the same method.
 */
#include <fmt/format.h>
#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sql/odbc/convert.h"
#include "platform/sql/odbc/odbc.h"

namespace cr::sql::odbc {
namespace {

using driver::Health;

// A failure read from a handle's diagnostic records, and whether it lost the connection.
struct Diagnosis {
  Error err;
  bool lost = false;  // SQLSTATE class 08 (connection exception) or an ODBC time-out
};

// A privilege the server denied: a refused login, or an access rule violation whose text says
// the permission was denied (SQL Server's "The SELECT permission was denied ...", MariaDB's
// "SELECT command denied to user ...").
bool DeniesPrivilege(std::string_view state, std::string_view text) {
  if (state == "28000") return true;
  // 42000 also covers plain syntax errors, so the state alone does not prove a denied privilege
  // and the text has to decide.
  if (state != "42000") return false;
  std::string lower(text);
  // tolower is undefined for negative values, which a plain char above 0x7F can be, hence the cast
  // to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("denied") != std::string::npos;
}

// Every diagnostic record of `handle` as one failure. Transient: a lost connection, a time-out,
// and a statement that lost to another session (SQLSTATE 40001, a deadlock or serialization
// failure; native 1205, the number of both SQL Server's deadlock victim and MySQL's lock-wait
// time-out).
Diagnosis Diagnostics(const std::string& name, SQLSMALLINT type, SQLHANDLE handle,
                      std::string_view during) {
  std::string message = name + ":";
  int code = 0;
  bool lost = false, transient = false, privilege = false;
  // Diagnostic records are numbered from 1, and the first call that does not succeed ends the
  // list. A text too long for the buffer still counts as success and is taken in its cut form.
  for (SQLSMALLINT i = 1;; ++i) {
    SQLCHAR state[6] = {};
    SQLINTEGER native = 0;
    SQLCHAR text[1024] = {};
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRec(type, handle, i, state, &native, text, sizeof text, &len);
    if (!SQL_SUCCEEDED(rc)) break;
    std::string_view st(reinterpret_cast<char*>(state));
    std::string_view tx(reinterpret_cast<char*>(text));
    // The first record alone supplies the code, while the three flags collect what any of the
    // records says.
    if (i == 1) code = native;
    if (st.starts_with("08") || st == "HYT00" || st == "HYT01") lost = true;
    if (st == "40001" || native == 1205) transient = true;
    if (DeniesPrivilege(st, tx)) privilege = true;
    message += fmt::format("{} [{}] {}", i == 1 ? "" : ";", st, tx);
  }
  // Covers a handle that gave no record at all; the message then names the call, as in "<name>:
  // SQLFetch failed".
  if (code == 0 && message == name + ":") message += fmt::format(" {} failed", during);
  // Tested before the privilege flag, so a failure that shows both signs is reported as transient.
  if (lost || transient) return {Error::Transient(std::move(message), code), lost};
  if (privilege) return {Error::Privilege(std::move(message), code), false};
  return {Error(std::move(message), code), false};
}

// Owns the ODBC environment handle. The constructor cannot return an error, so a failed allocation
// leaves the handle null and callers have to test get().
class Env {
 public:
  Env() {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h_))) h_ = SQL_NULL_HENV;
    // The version has to be declared before a connection handle is allocated from the environment.
    // The attribute is an integer, passed in the pointer argument itself.
    if (h_) SQLSetEnvAttr(h_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  }
  ~Env() {
    if (h_) SQLFreeHandle(SQL_HANDLE_ENV, h_);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;
  SQLHENV get() const { return h_; }

 private:
  SQLHENV h_ = SQL_NULL_HENV;
};

// One statement handle, freed (with its open cursor) on destruction.
class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(SQLHSTMT h) : h_(h) {}
  Stmt(Stmt&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    // The swap hands the old handle to the source object, which frees it when it is destroyed.
    std::swap(h_, o.h_);
    return *this;
  }
  ~Stmt() { Free(); }
  void Free() {
    // The member is cleared as the handle is released, so calling Free again, or destroying the
    // object after Free, does nothing.
    if (h_) SQLFreeHandle(SQL_HANDLE_STMT, std::exchange(h_, nullptr));
  }
  SQLHSTMT get() const { return h_; }

 private:
  SQLHSTMT h_ = SQL_NULL_HSTMT;
};

// The buffers of one bound argument; they must stay put until the statement has run.
struct Bound {
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  float f = 0;
  unsigned char bit = 0;
  SQL_TIMESTAMP_STRUCT ts{};
  TimestampOffset tso{};
  std::vector<SQLWCHAR> wide;
  std::string bytes;
  // SQL_NULL_DATA for null, the length in bytes for text and bytes; it stays 0 for the fixed-size
  // kinds, whose length follows from their C type.
  SQLLEN ind = 0;
};

class Conn;

// Streams the rows of one executed statement, which it owns. columns_ and classes_ run in
// parallel, one entry for each result column.
class Cursor final : public driver::Cursor {
 public:
  Cursor(Conn& conn, Stmt stmt, std::vector<std::string> columns, std::vector<ColumnClass> classes)
      : conn_(conn),
        stmt_(std::move(stmt)),
        columns_(std::move(columns)),
        classes_(std::move(classes)) {}
  ~Cursor() override { (void)Close(); }
  const std::vector<std::string>& Columns() const override { return columns_; }
  bool Next(std::vector<Value>& row, Error& err) override;
  Error Close() override {
    // Next tests for the null handle this leaves behind, so a closed cursor reports the end of the
    // rows.
    stmt_.Free();
    return Error();
  }

 private:
  // A plain reference, used to record failures, so the connection must outlive its cursors.
  Conn& conn_;
  Stmt stmt_;
  std::vector<std::string> columns_;
  std::vector<ColumnClass> classes_;
};

class Conn final : public driver::Conn {
 public:
  Conn(std::shared_ptr<Env> env, const Options& options, SQLHDBC dbc)
      : env_(std::move(env)), options_(options), dbc_(dbc) {}
  ~Conn() override {
    // ODBC refuses to free a connection handle that is still connected, so the disconnect comes
    // first. env_ is released only after this body has run.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
  }

  // Runs a statement or a batch and adds up the affected rows of all its results, then asks for
  // the identity value in a second statement.
  Result<ExecResult> Exec(std::string_view query, std::span<const Value> args) override {
    auto [stmt, err] = Run(query, args);
    if (!err.ok()) return {{}, err};
    std::int64_t affected = 0;
    for (;;) {
      SQLLEN n = -1;
      // A result without a row count reports -1 and is left out, so counts of 3, -1 and 2 give 5.
      if (SQL_SUCCEEDED(SQLRowCount(stmt.get(), &n)) && n > 0) affected += n;
      // Walking to SQL_NO_DATA also brings out errors of later statements in a batch, which
      // SQLExecDirect need not have reported.
      SQLRETURN rc = SQLMoreResults(stmt.get());
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return {{}, Fail(StmtError(stmt.get(), "SQLMoreResults"))};
    }
    // Released before the identity query, since a connection may not accept a second statement
    // while an earlier one is still open.
    stmt.Free();
    Result<std::int64_t> id = LastInsertId(affected);
    // A failed identity lookup travels inside the result instead of failing Exec, because the
    // statement itself has already run.
    return {ExecResult(std::move(id), {affected, Error()}), Error()};
  }

  Result<std::unique_ptr<driver::Cursor>> Query(std::string_view query,
                                                std::span<const Value> args) override {
    auto [stmt, err] = Run(query, args);
    if (!err.ok()) return {nullptr, err};
    // Row counts of statements before the first result set with columns are skipped.
    SQLSMALLINT count = 0;
    for (;;) {
      if (!SQL_SUCCEEDED(SQLNumResultCols(stmt.get(), &count))) {
        return {nullptr, Fail(StmtError(stmt.get(), "SQLNumResultCols"))};
      }
      if (count > 0) break;
      SQLRETURN rc = SQLMoreResults(stmt.get());
      // No result has columns: count is 0, the loop below adds nothing, and the cursor yields no
      // rows.
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) return {nullptr, Fail(StmtError(stmt.get(), "SQLMoreResults"))};
    }
    std::vector<std::string> names;
    std::vector<ColumnClass> classes;
    for (SQLUSMALLINT c = 1; c <= count; ++c) {
      SQLCHAR name[512] = {};
      SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      if (!SQL_SUCCEEDED(SQLDescribeCol(stmt.get(), c, name, sizeof name, &name_len, &type, &size,
                                        &digits, &nullable))) {
        return {nullptr, Fail(StmtError(stmt.get(), "SQLDescribeCol"))};
      }
      // Preset because the call below goes unchecked; if it sets nothing, the column is read as
      // signed.
      SQLLEN is_unsigned = SQL_FALSE;
      SQLColAttribute(stmt.get(), c, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &is_unsigned);
      names.emplace_back(reinterpret_cast<char*>(name));
      classes.push_back(Classify(type, is_unsigned == SQL_TRUE));
    }
    // The statement moves into the cursor and keeps its result open there; every earlier return
    // frees it on leaving this function.
    return {std::make_unique<Cursor>(*this, std::move(stmt), std::move(names), std::move(classes)),
            Error()};
  }

  Error Ping() override {
    // Remembered so that a connection already broken before the ping is not relabelled as one that
    // broke harmlessly.
    const bool was_usable = health_ == Health::kUsable;
    auto [stmt, err] = Run("SELECT 1", {});
    // A ping changes nothing, so the pool may try another connection.
    if (was_usable && health_ == Health::kBroken) health_ = Health::kBrokenBeforeSend;
    return err;
  }

  Health health() const noexcept override { return health_; }

  // Asks the driver for its view of the connection without running a statement.
  bool IdleAlive() noexcept override {
    if (health_ != Health::kUsable) return false;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (SQL_SUCCEEDED(SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr))) {
      return dead != SQL_CD_TRUE;
    }
    // The driver could not answer, so the connection counts as alive and the next statement will
    // tell.
    return true;
  }

  Diagnosis StmtError(SQLHSTMT stmt, std::string_view during) const {
    return Diagnostics(options_.name, SQL_HANDLE_STMT, stmt, during);
  }
  // Records how a failure left the connection and returns it. A lost connection stays lost
  // whatever later calls on it report, so that the pool closes it when it comes back.
  Error Fail(Diagnosis d) {
    // Only a usable connection changes state here, so kBrokenBeforeSend is not overwritten by a
    // later failure.
    if (d.lost && health_ == Health::kUsable) health_ = Health::kBroken;
    return std::move(d.err);
  }
  // A failure found before anything was sent (an argument that cannot be bound).
  Error Fail(Error err) { return Fail(Diagnosis{std::move(err)}); }

 private:
  // Allocates a statement, binds `args` and executes `query`.
  Result<Stmt> Run(std::string_view query, std::span<const Value> args) {
    SQLHSTMT h = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &h))) {
      // There is no statement handle to ask yet, so the details are read from the connection.
      return {{}, Fail(Diagnostics(options_.name, SQL_HANDLE_DBC, dbc_, "SQLAllocHandle"))};
    }
    Stmt stmt(h);
    // Sized once and not resized: SQLBindParameter stores the addresses of these buffers and
    // SQLExecDirect reads through them. They may go when this function returns because the
    // statement is not executed again.
    std::vector<Bound> bound(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (Error err = Bind(stmt.get(), static_cast<SQLUSMALLINT>(i + 1), args[i], bound[i]);
          !err.ok()) {
        return {{}, Fail(err)};
      }
    }
    // ODBC takes a pointer to non-const text, so the query is copied into a writable string.
    std::string text(query);
    SQLRETURN rc = SQLExecDirect(stmt.get(), reinterpret_cast<SQLCHAR*>(text.data()),
                                 static_cast<SQLINTEGER>(text.size()));
    // SQL_NO_DATA is the answer to an UPDATE or DELETE that matched no row, which is a success
    // with nothing affected.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) {
      return {{}, Fail(StmtError(stmt.get(), "SQLExecDirect"))};
    }
    return {std::move(stmt), Error()};
  }

  // Copies one argument into `b` and registers it as parameter `n`, counted from 1. The switch
  // chooses the C type, SQL type and size; the shared call at the end passes them on.
  Error Bind(SQLHSTMT stmt, SQLUSMALLINT n, const Value& v, Bound& b) {
    // These defaults describe a null argument, which sets only the indicator and is sent as a
    // VARCHAR of size 1.
    SQLSMALLINT c_type = SQL_C_CHAR, sql_type = SQL_VARCHAR, digits = 0;
    SQLULEN size = 1;
    SQLPOINTER ptr = nullptr;
    SQLLEN buffer_len = 0;
    switch (v.kind()) {
      case Value::Kind::kNull:
        b.ind = SQL_NULL_DATA;
        break;
      case Value::Kind::kBytes:
        b.bytes = v.get_if<Bytes>()->data;
        c_type = SQL_C_BINARY;
        // SQL Server's VARBINARY(n) ends at 8000 bytes, so longer values are declared as the long
        // type.
        sql_type = b.bytes.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
        // A declared size of 0 is not valid for these types, so an empty value is declared as 1
        // while its real length, 0, goes into the indicator.
        size = std::max<SQLULEN>(b.bytes.size(), 1);
        ptr = b.bytes.data();
        buffer_len = b.ind = static_cast<SQLLEN>(b.bytes.size());
        break;
      case Value::Kind::kText: {
        auto [w, bad] = Utf8ToUtf16(*v.get_if<std::string>());
        if (!bad.ok()) {
          return Error(fmt::format("{}: argument {}: {}; bind it as bytes to store it unchanged",
                                   options_.name, n, bad.message()));
        }
        b.wide.assign(w.begin(), w.end());
        c_type = SQL_C_WCHAR;
        // The limit and the declared size count UTF-16 units, but the length below counts bytes:
        // with two-byte units, "abc" has size 3 and length 6.
        sql_type = b.wide.size() > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        size = std::max<SQLULEN>(b.wide.size(), 1);
        ptr = b.wide.data();
        buffer_len = b.ind = static_cast<SQLLEN>(b.wide.size() * sizeof(SQLWCHAR));
        break;
      }
      case Value::Kind::kInt64:
        b.i = *v.get_if<std::int64_t>();
        // The sizes for the two integer kinds are decimal digits: the largest int64 has 19 and the
        // largest uint64 has 20.
        c_type = SQL_C_SBIGINT, sql_type = SQL_BIGINT, size = 19, ptr = &b.i;
        break;
      case Value::Kind::kUint64:
        b.u = *v.get_if<std::uint64_t>();
        c_type = SQL_C_UBIGINT, sql_type = SQL_BIGINT, size = 20, ptr = &b.u;
        break;
      case Value::Kind::kDouble:
        b.d = *v.get_if<double>();
        c_type = SQL_C_DOUBLE, sql_type = SQL_DOUBLE, size = 15, ptr = &b.d;
        break;
      case Value::Kind::kFloat:
        b.f = *v.get_if<float>();
        c_type = SQL_C_FLOAT, sql_type = SQL_REAL, size = 7, ptr = &b.f;
        break;
      case Value::Kind::kBool:
        b.bit = *v.get_if<bool>() ? 1 : 0;
        c_type = SQL_C_BIT, sql_type = SQL_BIT, size = 1, ptr = &b.bit;
        break;
      case Value::Kind::kDateTime: {
        const DateTime& t = *v.get_if<DateTime>();
        // Seven fractional digits are steps of 100 ns, the precision to which ToTimestamp cuts the
        // fraction.
        digits = 7;
        // Only a date-time with an offset needs SQL Server's own type. The sizes are text lengths:
        // "yyyy-mm-dd hh:mm:ss.fffffff" has 27 characters, and " +hh:mm" brings it to 34.
        if (t.offset.count() == 0) {
          b.ts = ToTimestamp(t);
          c_type = SQL_C_TYPE_TIMESTAMP, sql_type = SQL_TYPE_TIMESTAMP, size = 27, ptr = &b.ts;
          buffer_len = sizeof b.ts;
        } else {
          b.tso = ToTimestampOffset(t);
          c_type = kSqlCSsTimestampOffset, sql_type = kSqlSsTimestampOffset, size = 34;
          ptr = &b.tso;
          buffer_len = sizeof b.tso;
        }
        break;
      }
    }
    SQLRETURN rc = SQLBindParameter(stmt, n, SQL_PARAM_INPUT, c_type, sql_type, size, digits, ptr,
                                    buffer_len, &b.ind);
    if (!SQL_SUCCEEDED(rc)) return StmtError(stmt, "SQLBindParameter").err;
    return Error();
  }

  // The identity value of the statement just run; `affected` when it made none (a table without
  // an identity column), since the statement succeeded.
  Result<std::int64_t> LastInsertId(std::int64_t affected) {
    // Runs on this same connection, because identity values are kept by session.
    auto [stmt, err] = Run(options_.identity_query, {});
    if (!err.ok()) return {0, err};
    SQLRETURN rc = SQLFetch(stmt.get());
    if (rc == SQL_NO_DATA) return {affected, Error()};
    if (!SQL_SUCCEEDED(rc)) return {0, Fail(StmtError(stmt.get(), "SQLFetch"))};
    std::int64_t id = 0;
    SQLLEN ind = 0;
    rc = SQLGetData(stmt.get(), 1, SQL_C_SBIGINT, &id, sizeof id, &ind);
    if (!SQL_SUCCEEDED(rc)) return {0, Fail(StmtError(stmt.get(), "SQLGetData"))};
    // The query answered with NULL, so an UPDATE of 3 rows for which no identity exists returns 3.
    if (ind == SQL_NULL_DATA) return {affected, Error()};
    return {id, Error()};
  }

  std::shared_ptr<Env> env_;  // outlives the connection handle
  const Options& options_;    // the driver's, which the pool keeps alive
  SQLHDBC dbc_;
  Health health_ = Health::kUsable;
};

// Reads a variable-length column in chunks; false with `err` on failure. `Unit` is the buffer
// element: char for SQL_C_CHAR and SQL_C_BINARY, SQLWCHAR for SQL_C_WCHAR.
template <typename Unit>
bool ReadLong(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT c_type, std::basic_string<Unit>& out,
              bool& is_null, const std::function<Error()>& fail, Error& err) {
  // Character data ends with a terminator that takes one unit of the buffer in each chunk; binary
  // data has none.
  const std::size_t terminator = c_type == SQL_C_BINARY ? 0 : 1;
  std::vector<Unit> buf(4096);
  out.clear();
  is_null = false;
  for (;;) {
    SQLLEN ind = 0;
    // Repeated calls for the same column continue where the previous one stopped.
    SQLRETURN rc = SQLGetData(stmt, col, c_type, buf.data(), buf.size() * sizeof(Unit), &ind);
    if (rc == SQL_NO_DATA) return true;
    if (!SQL_SUCCEEDED(rc)) {
      err = fail();
      return false;
    }
    if (ind == SQL_NULL_DATA) {
      is_null = true;
      return true;
    }
    std::size_t room = buf.size() - terminator;
    // The indicator gives the bytes that were left before this call, not the bytes delivered, so
    // it is capped at the room. A text of 10000 chars reports 10000, 5905 and 1810 and is appended
    // as 4095, 4095 and 1810.
    std::size_t got = ind == SQL_NO_TOTAL ? room : std::min<std::size_t>(ind / sizeof(Unit), room);
    out.append(buf.data(), got);
    // Plain success marks the last chunk; success with info means the value was cut and more
    // remains.
    if (rc == SQL_SUCCESS) return true;
  }
}

bool Cursor::Next(std::vector<Value>& row, Error& err) {
  // A statement without a result set (an UPDATE, a procedure that returned no rows) has no rows.
  if (!stmt_.get() || classes_.empty()) return false;
  SQLRETURN rc = SQLFetch(stmt_.get());
  // Returns false without touching `err`, which is how a caller tells the end of the rows from a
  // failure.
  if (rc == SQL_NO_DATA) return false;
  auto fail = [&] { return conn_.Fail(conn_.StmtError(stmt_.get(), "SQLGetData")); };
  if (!SQL_SUCCEEDED(rc)) {
    err = conn_.Fail(conn_.StmtError(stmt_.get(), "SQLFetch"));
    return false;
  }
  // Every column starts out as null, so the branches below store something only when a value is
  // present.
  row.assign(columns_.size(), Value());
  // Columns are read once each in ascending order, the order that every ODBC driver supports for
  // SQLGetData.
  for (std::size_t i = 0; i < classes_.size(); ++i) {
    auto col = static_cast<SQLUSMALLINT>(i + 1);
    SQLLEN ind = 0;
    // Reads a fixed-size value and leaves its indicator in `ind`, which `put` examines, so it has
    // to run first for each column.
    auto fixed = [&](SQLSMALLINT c_type, auto& target) {
      if (!SQL_SUCCEEDED(SQLGetData(stmt_.get(), col, c_type, &target, sizeof target, &ind))) {
        err = fail();
        return false;
      }
      return true;
    };
    auto put = [&](auto v) {
      if (ind != SQL_NULL_DATA) row[i] = Value(v);
    };
    switch (classes_[i]) {
      case ColumnClass::kInt: {
        std::int64_t v = 0;
        if (!fixed(SQL_C_SBIGINT, v)) return false;
        put(v);
        break;
      }
      case ColumnClass::kUint: {
        std::uint64_t v = 0;
        if (!fixed(SQL_C_UBIGINT, v)) return false;
        put(v);
        break;
      }
      case ColumnClass::kBool: {
        unsigned char v = 0;
        if (!fixed(SQL_C_BIT, v)) return false;
        put(v != 0);
        break;
      }
      case ColumnClass::kFloat: {
        float v = 0;
        if (!fixed(SQL_C_FLOAT, v)) return false;
        put(v);
        break;
      }
      case ColumnClass::kDouble: {
        double v = 0;
        if (!fixed(SQL_C_DOUBLE, v)) return false;
        put(v);
        break;
      }
      case ColumnClass::kTimestamp: {
        SQL_TIMESTAMP_STRUCT v{};
        if (!fixed(SQL_C_TYPE_TIMESTAMP, v)) return false;
        // A null leaves the struct zeroed, and month 0 is no date, so the indicator is tested
        // before converting.
        if (ind != SQL_NULL_DATA) row[i] = TimestampValue(v);
        break;
      }
      case ColumnClass::kTimestampOffset: {
        TimestampOffset v{};
        if (!fixed(kSqlCSsTimestampOffset, v)) return false;
        if (ind != SQL_NULL_DATA) row[i] = TimestampOffsetValue(v);
        break;
      }
      case ColumnClass::kWideText: {
        std::basic_string<SQLWCHAR> w;
        bool is_null = false;
        if (!ReadLong(stmt_.get(), col, SQL_C_WCHAR, w, is_null, fail, err)) return false;
        // SQLWCHAR and char16_t are distinct types, so the units are copied across before the
        // conversion.
        if (!is_null) row[i] = Value(Utf16ToUtf8(std::u16string(w.begin(), w.end())));
        break;
      }
      case ColumnClass::kText:
      case ColumnClass::kDecimal:
      case ColumnClass::kBytes: {
        std::string s;
        bool is_null = false;
        SQLSMALLINT c_type = classes_[i] == ColumnClass::kBytes ? SQL_C_BINARY : SQL_C_CHAR;
        if (!ReadLong(stmt_.get(), col, c_type, s, is_null, fail, err)) return false;
        if (is_null) break;
        if (classes_[i] == ColumnClass::kText) {
          row[i] = Value(std::move(s));
        } else {
          // A decimal keeps the digits the server sent, as bytes, and so loses nothing to a binary
          // floating-point type.
          row[i] = Value(Bytes{std::move(s)});
        }
        break;
      }
    }
  }
  return true;
}

// Opens connections that share one environment and one set of options.
class Driver final : public driver::Driver {
 public:
  explicit Driver(Options options) : options_(std::move(options)) {}

  Result<std::unique_ptr<driver::Conn>> Connect(std::string_view dsn) override {
    // The environment is made on first use, so that nothing of ODBC runs at program start (the
    // driver manager reads its configuration once, when first called).
    std::call_once(env_once_, [this] { env_ = std::make_shared<Env>(); });
    if (!env_->get()) {
      return {nullptr, Error(options_.name + ": cannot allocate the ODBC environment")};
    }
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_->get(), &dbc))) {
      // The connection handle does not exist after this failure, so the details come from the
      // environment.
      return {nullptr,
              Diagnostics(options_.name, SQL_HANDLE_ENV, env_->get(), "SQLAllocHandle").err};
    }
    std::string text(dsn);
    // With no window handle and SQL_DRIVER_NOPROMPT, an incomplete connection string fails instead
    // of opening a dialog.
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(text.data()),
                                    static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                                    SQL_DRIVER_NOPROMPT);
    // The string may carry a password: wipe our copy.
    std::memset(text.data(), 0, text.size());
    if (!SQL_SUCCEEDED(rc)) {
      // Read before the handle is freed, because its records go with it. No disconnect is needed,
      // as the connection was not made.
      Error err = Diagnostics(options_.name, SQL_HANDLE_DBC, dbc, "SQLDriverConnect").err;
      SQLFreeHandle(SQL_HANDLE_DBC, dbc);
      return {nullptr, err};
    }
    // The connection shares ownership of the environment but only refers to options_, so this
    // driver must outlive it.
    return {std::make_unique<Conn>(env_, options_, dbc), Error()};
  }

 private:
  const Options options_;
  std::once_flag env_once_;
  std::shared_ptr<Env> env_;  // set once under env_once_, read-only afterwards
};

}  // namespace

std::shared_ptr<driver::Driver> NewDriver(Options options) {
  return std::make_shared<Driver>(std::move(options));
}

namespace {
// Registers the SQL Server driver when the program starts.
const bool kRegistered = [] {
  // Only constructs the Driver object and files it under its name; the first ODBC call waits for
  // Connect.
  driver::Register(std::string(kDriverName), NewDriver(Options{}));
  return true;
}();
}  // namespace

}  // namespace cr::sql::odbc
