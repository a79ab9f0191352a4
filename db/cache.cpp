#include "db/cache.h"

#include <utility>

namespace cr::db {

cache::cache() { data_.emplace(kDefaultGroup, Group{}); }

// Values are copied and destroyed outside the lock (see Group), so that a value whose copy or
// destructor uses the cache cannot deadlock it.

void cache::Init() {
  Group old;
  MutexLock guard(mu_);
  old.swap(data_.find(kDefaultGroup)->second);
}

void cache::SetIn(std::string_view group, std::string_view key, std::any value) {
  auto box = std::make_shared<const std::any>(std::move(value));
  MutexLock guard(mu_);
  auto g = data_.find(group);
  if (g == data_.end()) g = data_.emplace(group, Group{}).first;
  auto entry = g->second.find(key);
  if (entry == g->second.end()) {
    g->second.emplace(key, std::move(box));
  } else {
    entry->second.swap(box);  // the old value goes with `box`, after the guard
  }
}

std::any cache::GetIn(std::string_view group, std::string_view key) const {
  std::shared_ptr<const std::any> box;
  {
    MutexLock guard(mu_);
    auto g = data_.find(group);
    if (g == data_.end()) return {};
    auto entry = g->second.find(key);
    if (entry == g->second.end()) return {};
    box = entry->second;
  }
  return *box;
}

void cache::DelIn(std::string_view group, std::string_view key) {
  Group::node_type removed;
  MutexLock guard(mu_);
  auto g = data_.find(group);
  if (g == data_.end()) return;
  auto entry = g->second.find(key);
  if (entry != g->second.end()) removed = g->second.extract(entry);
}

cache& Cache() noexcept {
  // Never destroyed: see the header.
  static cache* const instance = new cache();
  return *instance;
}

}  // namespace cr::db
