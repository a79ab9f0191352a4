#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/sql/value.h"

// Record mapping for Database::Query2 (db/db.h): how a record type describes its fields, the
// conversion of a column value to a field, and the type-erased target list.
//
// A record type describes its fields with a static member function SqlFields listing them in
// declaration order, each with its member and its `sql` annotation (the column it is filled
// from; empty or omitted: not filled). The field's kind follows from the member's type.
//
//   struct Player {
//     std::int64_t id = 0;
//     std::string name;
//     bool active = false;
//     static cr::db::Fields<Player> SqlFields() {
//       return {{&Player::id, "id"}, {&Player::name, "name"}, {&Player::active, "is_active"}};
//     }
//   };
//
//   std::vector<Player> players;
//   cr::Error err = db.Query2("SELECT id, name, is_active FROM player WHERE club = ?", &players,
//   7);
namespace cr::db {

// The kind of a field, by its member type. Signed integers by width (long long and long are 64
// bits), enumerations by their underlying type, std::string is text; everything else (unsigned
// integers, plain char, byte lists, nested records, containers, pointers, date-times, ...) is
// kOther and is never filled.
enum class FieldKind { kBool, kInt8, kInt16, kInt32, kInt64, kFloat32, kFloat64, kText, kOther };

template <typename T>
consteval FieldKind KindOf() {
  if constexpr (std::is_enum_v<T>) {
    return KindOf<std::underlying_type_t<T>>();
  } else if constexpr (std::same_as<T, bool>) {
    return FieldKind::kBool;
  } else if constexpr (std::signed_integral<T> && !std::same_as<T, char>) {
    if constexpr (sizeof(T) == 1) return FieldKind::kInt8;
    if constexpr (sizeof(T) == 2) return FieldKind::kInt16;
    if constexpr (sizeof(T) == 4) return FieldKind::kInt32;
    if constexpr (sizeof(T) == 8) return FieldKind::kInt64;
    return FieldKind::kOther;
  } else if constexpr (std::same_as<T, float>) {
    return FieldKind::kFloat32;
  } else if constexpr (std::same_as<T, double>) {
    return FieldKind::kFloat64;
  } else if constexpr (std::same_as<T, std::string>) {
    return FieldKind::kText;
  } else {
    return FieldKind::kOther;
  }
}

// What a column gives a field once converted: bool for kBool, int64 for the signed integers (the
// field keeps its low bits), double for the floats (a 32-bit field gets it rounded to nearest),
// text for kText.
using FieldValue = std::variant<bool, std::int64_t, double, std::string>;

// The conversion of a column value to a field of `kind`; nullopt leaves the field unchanged.
// NULL gives the kind's zero. Bytes and text: a boolean is false only for exactly "false"; a
// signed integer takes a strict decimal within the 64-bit range; a float takes a decimal
// floating-point number (sign, fraction, exponent, inf/infinity/nan) within the 64-bit range; a
// text takes the bytes. Any other value is first written as its text form (sql::ToText) and then
// converted as bytes, so 3.0 fills an integer with 3 while 2.5 and 1e+06 leave it unchanged.
// kOther: always nullopt.
std::optional<FieldValue> ConvertColumn(FieldKind kind, const sql::Value& v);

// `d` rounded to the nearest 32-bit float (beyond the float range: the infinity of its sign).
float NarrowToFloat(double d) noexcept;

// One field of record type R: its kind, its annotation and how a converted value is stored in
// it. Copyable; immutable after construction.
template <typename R>
class Field {
 public:
  template <typename T>
  Field(T R::*member, std::string_view sql = {}) : kind_(KindOf<T>()), sql_(sql) {
    constexpr FieldKind kind = KindOf<T>();
    if constexpr (kind == FieldKind::kBool) {
      store_ = [member](R& r, const FieldValue& v) { r.*member = std::get<bool>(v); };
    } else if constexpr (kind == FieldKind::kFloat32) {
      store_ = [member](R& r, const FieldValue& v) {
        r.*member = NarrowToFloat(std::get<double>(v));
      };
    } else if constexpr (kind == FieldKind::kFloat64) {
      store_ = [member](R& r, const FieldValue& v) { r.*member = std::get<double>(v); };
    } else if constexpr (kind == FieldKind::kText) {
      store_ = [member](R& r, const FieldValue& v) { r.*member = std::get<std::string>(v); };
    } else if constexpr (kind != FieldKind::kOther) {
      // Conversion to a narrower signed integer keeps the low bits (two's complement).
      store_ = [member](R& r, const FieldValue& v) {
        using Int = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                                std::type_identity<T>>::type;
        r.*member = static_cast<T>(static_cast<Int>(std::get<std::int64_t>(v)));
      };
    }
  }

  FieldKind kind() const noexcept { return kind_; }
  const std::string& sql() const noexcept { return sql_; }
  // Stores `v`, which holds the alternative of the field's kind; a no-op for kOther.
  void Store(R& record, const FieldValue& v) const {
    if (store_) store_(record, v);
  }

 private:
  FieldKind kind_;
  std::string sql_;
  std::function<void(R&, const FieldValue&)> store_;
};

template <typename R>
using Fields = std::vector<Field<R>>;

// A record type that describes its fields for Query2.
template <typename R>
concept Described = std::is_class_v<R> && requires {
  { R::SqlFields() } -> std::convertible_to<Fields<R>>;
};

// Annotation -> field position; when two fields carry one annotation the later field owns it.
using TagMap = std::map<std::string, std::size_t, std::less<>>;

namespace reflect_internal {

// A new list of records of one described type, filled row by row.
class NewList {
 public:
  virtual ~NewList() = default;
  // Appends a record with every field zero (value-initialised).
  virtual void AppendZero() = 0;
  // The kind of the field at `pos` of the record type.
  virtual FieldKind KindAt(std::size_t pos) const = 0;
  // Stores `v` into the field at `pos` of the last record.
  virtual void StoreLast(std::size_t pos, const FieldValue& v) = 0;
  virtual std::size_t size() const = 0;
  // Replaces the content of the target list (a std::vector<R>*) with this list's records.
  virtual void MoveInto(void* target) = 0;
};

// The list type: std::vector<R> for one described R.
struct ListType {
  // The record's fields as (kind, annotation), in declaration order.
  std::vector<std::pair<FieldKind, std::string>> (*describe)();
  // An empty list with room for `capacity` records.
  std::unique_ptr<NewList> (*make)(std::size_t capacity);
};

template <typename R>
class TypedList final : public NewList {
 public:
  explicit TypedList(std::size_t capacity) : fields_(R::SqlFields()) { records_.reserve(capacity); }
  void AppendZero() override { records_.emplace_back(); }
  FieldKind KindAt(std::size_t pos) const override { return fields_.at(pos).kind(); }
  void StoreLast(std::size_t pos, const FieldValue& v) override {
    fields_.at(pos).Store(records_.back(), v);
  }
  std::size_t size() const override { return records_.size(); }
  void MoveInto(void* target) override {
    *static_cast<std::vector<R>*>(target) = std::move(records_);
  }

 private:
  Fields<R> fields_;
  std::vector<R> records_;
};

template <typename R>
inline constexpr ListType kListType{
    [] {
      std::vector<std::pair<FieldKind, std::string>> out;
      for (const Field<R>& f : R::SqlFields()) out.emplace_back(f.kind(), f.sql());
      return out;
    },
    [](std::size_t capacity) -> std::unique_ptr<NewList> {
      return std::make_unique<TypedList<R>>(capacity);
    },
};

template <typename T>
struct VectorElement {
  using type = void;
};
template <typename E, typename A>
struct VectorElement<std::vector<E, A>> {
  using type = E;
};

// The map from annotation to position for fields described as (kind, annotation).
TagMap BuildTagMap(const std::vector<std::pair<FieldKind, std::string>>& fields);

// Fills the last record of `list` from one row: each column whose name has an entry in `tags`
// (byte for byte) is converted to its field, in result order; a failed conversion leaves the
// field as it was.
void ApplyRow(const TagMap& tags, const std::vector<std::string>& columns,
              const std::vector<sql::Value>& values, NewList& list);

}  // namespace reflect_internal

// The target of Query2: whatever the caller passed, type-erased. A conforming target is a
// non-null pointer to a std::vector of a Described record type. The shape failures, checked in
// this order: not a pointer (a null pointer and an empty Target included) "is not pointer"; a
// pointer to something other than a std::vector "is not slice pointer"; a vector whose elements
// are not Described records "is not struct slice pointer". Borrows the list; holds no ownership.
class Target {
 public:
  Target() : shape_("is not pointer") {}
  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, Target>)
  Target(T&& obj) {  // NOLINT: converts from anything by design
    using D = std::remove_cvref_t<T>;
    if constexpr (!std::is_pointer_v<D>) {
      shape_ = Error("is not pointer");
    } else {
      using List = std::remove_cv_t<std::remove_pointer_t<D>>;
      using E = typename reflect_internal::VectorElement<List>::type;
      if (obj == nullptr) {
        shape_ = Error("is not pointer");
        // NOLINTNEXTLINE(bugprone-branch-clone): a discarded constexpr branch looks like its twin
      } else if constexpr (std::is_void_v<E>) {
        shape_ = Error("is not slice pointer");
      } else if constexpr (!Described<E>) {
        shape_ = Error("is not struct slice pointer");
      } else {
        static_assert(!std::is_const_v<std::remove_pointer_t<D>>,
                      "Query2 replaces the list's content: pass a pointer to a non-const vector");
        list_ = obj;
        type_ = &reflect_internal::kListType<E>;
      }
    }
  }

  // The shape failure, or none for a conforming target.
  const Error& shape() const noexcept { return shape_; }
  // For a conforming target: the list and its type.
  void* list() const noexcept { return list_; }
  const reflect_internal::ListType* type() const noexcept { return type_; }

 private:
  Error shape_;
  void* list_ = nullptr;
  const reflect_internal::ListType* type_ = nullptr;
};

}  // namespace cr::db
