#include "db/reflect.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "db/db.h"
#include "utils/convert.h"

namespace cr::db {
namespace {

// A decimal floating-point number filling all of `s`: an optional sign, digits with an optional
// fraction and exponent, or the words inf, infinity and nan; nullopt beyond the double range.
std::optional<double> ParseFloat(std::string_view s) {
  // from_chars takes a leading '-' but not '+'.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses both ends of the range; strtod tells them apart: a number too small to
    // represent reads as zero, one too large is a failure. The text is known to be decimal here.
    double d = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
    return d;
  }
  if (ec != std::errc()) return std::nullopt;
  return out;
}

}  // namespace

float NarrowToFloat(double d) noexcept {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (std::isnan(d) || std::fabs(d) <= kMax) return static_cast<float>(d);
  // Beyond the largest float, values closer to it than to the next power of two round to it.
  constexpr double kHalfUlpAboveMax = 0x1p103;
  float inf = std::numeric_limits<float>::infinity();
  float magnitude = std::fabs(d) < kMax + kHalfUlpAboveMax ? static_cast<float>(kMax) : inf;
  return d < 0 ? -magnitude : magnitude;
}

std::optional<FieldValue> ConvertColumn(FieldKind kind, const sql::Value& v) {
  if (kind == FieldKind::kOther) return std::nullopt;
  if (v.is_null()) {
    switch (kind) {
      case FieldKind::kBool:
        return FieldValue(false);
      case FieldKind::kFloat32:
      case FieldKind::kFloat64:
        return FieldValue(0.0);
      case FieldKind::kText:
        return FieldValue(std::string());
      default:
        return FieldValue(std::int64_t{0});
    }
  }
  std::string rendered;
  std::string_view text;
  if (const auto* b = v.get_if<sql::Bytes>()) {
    text = b->data;
  } else if (const auto* s = v.get_if<std::string>()) {
    text = *s;
  } else {
    rendered = sql::ToText(v);
    text = rendered;
  }
  switch (kind) {
    case FieldKind::kBool:
      return FieldValue(text != "false");
    case FieldKind::kFloat32:
    case FieldKind::kFloat64:
      if (auto d = ParseFloat(text)) return FieldValue(*d);
      return std::nullopt;
    case FieldKind::kText:
      return FieldValue(std::string(text));
    default:
      if (auto n = utils::ParseDecimal(text)) return FieldValue(*n);
      return std::nullopt;
  }
}

namespace reflect_internal {

TagMap BuildTagMap(const std::vector<std::pair<FieldKind, std::string>>& fields) {
  TagMap tags;
  for (std::size_t pos = 0; pos < fields.size(); ++pos) {
    if (!fields[pos].second.empty()) tags.insert_or_assign(fields[pos].second, pos);
  }
  return tags;
}

void ApplyRow(const TagMap& tags, const std::vector<std::string>& columns,
              const std::vector<sql::Value>& values, NewList& list) {
  for (std::size_t i = 0; i < columns.size() && i < values.size(); ++i) {
    auto it = tags.find(columns[i]);
    if (it == tags.end()) continue;
    if (auto v = ConvertColumn(list.KindAt(it->second), values[i])) list.StoreLast(it->second, *v);
  }
}

}  // namespace reflect_internal

namespace {

// Runs the query and builds a new list of `tpSlice`'s records, one per row. A failure of the
// query, of the column list or of the row sequence (the cursor's error when it stops part-way)
// gives no list.
Result<std::unique_ptr<reflect_internal::NewList>> queryAndReflect(
    Database& db, std::string_view sql, const TagMap& tagMap,
    const reflect_internal::ListType& tpSlice, std::span<const Value> args) {
  auto [rows, err] = db.Query(sql, args);
  if (!err.ok()) return {nullptr, err};
  auto [columns, cols_err] = rows.Columns();
  if (!cols_err.ok()) return {nullptr, cols_err};
  auto list = tpSlice.make(50);
  while (rows.Next()) {
    list->AppendZero();
    reflect_internal::ApplyRow(tagMap, columns, rows.Values(), *list);
  }
  if (Error rows_err = rows.Err(); !rows_err.ok()) return {nullptr, rows_err};
  return {std::move(list), Error()};
}

}  // namespace

Error Database::Query2(std::string_view query, const Target& obj, std::span<const Value> args) {
  if (!obj.shape().ok()) return obj.shape();
  TagMap tagMap = reflect_internal::BuildTagMap(obj.type()->describe());
  auto [list, err] = queryAndReflect(*this, query, tagMap, *obj.type(), args);
  if (!err.ok()) return err;
  list->MoveInto(obj.list());
  return Error();
}

}  // namespace cr::db
