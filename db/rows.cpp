#include "db/rows.h"

#include "db/db.h"
#include "db/utils.h"

namespace cr::db {

const std::string& OneRow::Get(std::string_view field) const {
  static const std::string kEmpty;
  auto it = map_.find(field);
  return it == map_.end() ? kEmpty : it->second;
}

std::int64_t OneRow::GetInt(std::string_view field) const { return Atoi(Get(field)); }

std::int64_t OneRow::GetInt64(std::string_view field) const { return Atoi64(Get(field)); }

void OneRow::Set(std::string_view key, std::string val) {
  auto it = map_.find(key);
  if (it == map_.end()) {
    map_.emplace(std::string(key), std::move(val));
  } else {
    it->second = std::move(val);
  }
}

Result<Results> Database::Select(std::string_view query, std::span<const Value> args) {
  auto [rows, err] = Query(query, args);
  if (!err.ok()) return {{}, err};
  auto [columns, cols_err] = rows.Columns();
  if (!cols_err.ok()) return {{}, cols_err};
  Results out;
  while (rows.Next()) {
    const std::vector<Value>& values = rows.Values();
    OneRow row;
    // Later columns of the same name replace earlier ones; a nameless column has the empty key.
    for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
      row.Set(columns[i], sql::ToText(values[i]));
    }
    out.push_back(std::move(row));
  }
  // Rows that stop part-way (connection or server failure) are a failure, not a short result.
  if (Error rows_err = rows.Err(); !rows_err.ok()) return {{}, rows_err};
  return {std::move(out), Error()};
}

Result<OneRow> Database::SelectOne(std::string_view query, std::span<const Value> args) {
  auto [rows, err] = Select(query, args);
  if (!err.ok()) return {{}, err};
  if (rows.empty()) return {OneRow(), Error()};
  return {std::move(rows.front()), Error()};
}

}  // namespace cr::db
