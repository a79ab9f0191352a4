#pragma once

#include <any>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/thread_annotations.h"

// An in-memory two-level table of values of any kind: named groups of text keys. No expiry, no
// size limit, no persistence. Services use the process-wide instance Cache().
namespace cr::db {

template <typename... G>
concept GroupNames = (std::convertible_to<const G&, std::string_view> && ...);

// Every operation takes optional trailing group names: the first one given is used and the rest
// are ignored; with none the group is "default", which always exists. Groups are never removed.
// Values are std::any, stored as given (a shared_ptr keeps sharing its object); an empty std::any
// is stored like any other value and reads back exactly like a missing key. No operation fails.
// Thread safety: every operation takes the cache's lock for its whole duration, so any number of
// threads may read and write at once.
class cache {
 public:
  cache();
  cache(const cache&) = delete;
  cache& operator=(const cache&) = delete;

  // Replaces the group "default" with an empty one; other groups keep their entries.
  void Init();

  // Stores `value` under `key` in the group, replacing an earlier value; creates the group when
  // it does not exist.
  template <typename... G>
    requires GroupNames<G...>
  // NOLINTNEXTLINE(performance-unnecessary-value-param): moved on; the check misses it here
  void Set(std::string_view key, std::any value, const G&... groups) {
    SetIn(First(groups...), key, std::move(value));
  }

  // A copy of the value under `key` in the group; empty when the group or the key does not exist.
  // Creates nothing.
  template <typename... G>
    requires GroupNames<G...>
  [[nodiscard]] std::any Get(std::string_view key, const G&... groups) const {
    return GetIn(First(groups...), key);
  }

  // Removes `key` from the group when both exist; otherwise does nothing. Creates nothing.
  template <typename... G>
    requires GroupNames<G...>
  void Del(std::string_view key, const G&... groups) {
    DelIn(First(groups...), key);
  }

  static constexpr std::string_view kDefaultGroup = "default";

 private:
  // Hashes text of any form alike, so lookups need no std::string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  template <typename V>
  using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;
  // Values are boxed so that the lock never covers a value's own copy, move or destruction.
  using Group = TextMap<std::shared_ptr<const std::any>>;

  static std::string_view First() { return kDefaultGroup; }
  template <typename G, typename... Rest>
  static std::string_view First(const G& group, const Rest&...) {
    return group;
  }

  void SetIn(std::string_view group, std::string_view key, std::any value);
  std::any GetIn(std::string_view group, std::string_view key) const;
  void DelIn(std::string_view group, std::string_view key);

  mutable Mutex mu_;
  TextMap<Group> data_ CR_GUARDED_BY(mu_);
};

// The process-wide cache, created with an empty "default" group on first use and never destroyed,
// so threads that outlive static destruction at exit can still use it.
cache& Cache() noexcept;

}  // namespace cr::db
