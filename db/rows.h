#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Rows of a query as text: a map from column name to the column's value as text, and a list of
// such rows. Database::Select and Database::SelectOne (db/db.h) produce them.
namespace cr::db {

// One row as column name -> text. A NULL column is present with the empty text. Keys are unique;
// iteration is in ascending key order. Copyable value; not synchronised: a caller that shares one
// row between threads while calling Set protects it itself.
class OneRow {
 public:
  using Map = std::map<std::string, std::string, std::less<>>;

  OneRow() = default;
  OneRow(std::initializer_list<Map::value_type> entries) : map_(entries) {}

  // True when the row has the key, also when its text is empty.
  bool Exist(std::string_view field) const { return map_.find(field) != map_.end(); }
  // The key's text; the empty text when the key is absent. The reference stays valid until the
  // row is changed or destroyed.
  const std::string& Get(std::string_view field) const;
  // The key's text as a lenient integer (Atoi with no default): 0 when absent or not a decimal
  // integer.
  std::int64_t GetInt(std::string_view field) const;
  // Same as GetInt.
  std::int64_t GetInt64(std::string_view field) const;
  // Stores `val` under `key`, replacing any earlier text.
  void Set(std::string_view key, std::string val);

  const Map& map() const noexcept { return map_; }
  std::size_t size() const noexcept { return map_.size(); }
  bool empty() const noexcept { return map_.empty(); }
  Map::const_iterator begin() const noexcept { return map_.begin(); }
  Map::const_iterator end() const noexcept { return map_.end(); }

  friend bool operator==(const OneRow&, const OneRow&) = default;

 private:
  Map map_;
};

// The rows of a result in the order the cursor delivered them.
using Results = std::vector<OneRow>;

}  // namespace cr::db
