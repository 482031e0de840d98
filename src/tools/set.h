// A set of values over a hash table. Not safe for concurrent use: its user guards it with its own lock.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

namespace ozmo::tools {

template <class T>
class Set {
 public:
  void Add(const T& value) { m_.insert(value); }
  void Remove(const T& value) { m_.erase(value); }
  bool Contains(const T& value) const { return m_.count(value) != 0; }
  size_t Length() const { return m_.size(); }
  void Clear() { m_ = std::unordered_set<T>(); }

  // All values, in no particular order.
  std::vector<T> Keys() const { return std::vector<T>(m_.begin(), m_.end()); }

  // All values as strings, in no particular order; only for sets of string-like values.
  std::vector<std::string> StringKeys() const requires std::convertible_to<const T&, std::string> {
    return std::vector<std::string>(m_.begin(), m_.end());
  }

 private:
  std::unordered_set<T> m_;
};

}  // namespace ozmo::tools
