// An ordered map kept as one sorted vector of (key, value) pairs: lookups by binary
// search, iteration in ascending key order, and one allocation for every entry
// instead of a tree node each. Records read from a file are gathered in the order
// read and made a map once, with `from_read`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace common {

template <class Key, class Value>
class FlatMap {
 public:
  using value_type = std::pair<Key, Value>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;

  // The map of `entries` in the order read: of entries with the same key, the one
  // read last stays. Entries already in ascending key order are kept as they are.
  static FlatMap from_read(std::vector<value_type> entries) {
    FlatMap map;
    const auto not_ascending = [](const value_type& a, const value_type& b) {
      return !(a.first < b.first);
    };
    if (std::ranges::adjacent_find(entries, not_ascending) != entries.end()) {
      std::ranges::stable_sort(entries, {}, &value_type::first);
      auto kept = entries.begin();
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        const auto next = std::next(it);
        if (next != entries.end() && !(it->first < next->first)) continue;
        // Never moved onto itself: a vector moved onto itself may end up empty.
        if (kept != it) *kept = std::move(*it);
        ++kept;
      }
      entries.erase(kept, entries.end());
    }
    map.entries_ = std::move(entries);
    return map;
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

  // The entry of `key`, or end().
  iterator find(const Key& key) {
    const auto it = lower_bound(key);
    return it != entries_.end() && !(key < it->first) ? it : entries_.end();
  }
  const_iterator find(const Key& key) const { return const_cast<FlatMap&>(*this).find(key); }
  bool contains(const Key& key) const { return find(key) != end(); }
  // The value of `key`, which must be there (std::out_of_range otherwise, as from
  // std::map: asking for a missing key is a bug).
  const Value& at(const Key& key) const {
    const auto it = find(key);
    if (it == end()) throw std::out_of_range("FlatMap::at: no such key");
    return it->second;
  }
  // The value of `key`, inserted default-made in its place when missing.
  Value& operator[](const Key& key) {
    const auto it = lower_bound(key);
    if (it != entries_.end() && !(key < it->first)) return it->second;
    return entries_.insert(it, value_type(key, Value{}))->second;
  }
  void insert_or_assign(const Key& key, Value value) { (*this)[key] = std::move(value); }
  // Removes every entry for which `remove(entry)` holds → how many were removed.
  template <class Predicate>
  std::size_t erase_if(Predicate remove) {
    return std::erase_if(entries_, remove);
  }

  friend bool operator==(const FlatMap&, const FlatMap&) = default;

 private:
  iterator lower_bound(const Key& key) {
    return std::ranges::lower_bound(entries_, key, std::less<>{}, &value_type::first);
  }

  std::vector<value_type> entries_;
};

}  // namespace common
