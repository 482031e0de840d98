// A bounded list of snapshots in the order they were put (it does not sort, whatever the name says). Safe
// for concurrent use: Put and the copy step of an iteration take the lock; the callbacks run without it, so
// a callback may Put into the same list.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "tools/log.h"
#include "tools/result.h"

namespace ozmo::tools {

template <class T>
class LimitedSortList {
 public:
  // `cap` must be at least 1; NewLimitedSortList checks it.
  explicit LimitedSortList(size_t cap) : cap_(cap) {}
  LimitedSortList(const LimitedSortList&) = delete;
  LimitedSortList& operator=(const LimitedSortList&) = delete;

  // Appends at the newest end and drops the oldest value once there are more than cap.
  void Put(T value) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(value));
    if (list_.size() > cap_) list_.pop_front();
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return list_.size();
  }

  // Calls fn(const T&) -> Result<void> on a copy of the values, oldest first. An error is logged as a
  // warning unless its kind is ErrorKind::kStop (an intended early stop); with stop_on_error the first
  // error ends the walk.
  template <class Fn>
  void Foreach(Fn&& fn, bool stop_on_error) const {
    visit(snapshot(/*newest_first=*/false), fn, stop_on_error);
  }

  // The same, newest first.
  template <class Fn>
  void ForeachReverse(Fn&& fn, bool stop_on_error) const {
    visit(snapshot(/*newest_first=*/true), fn, stop_on_error);
  }

 private:
  std::vector<T> snapshot(bool newest_first) const {
    std::lock_guard lock(mu_);
    if (newest_first) return std::vector<T>(list_.rbegin(), list_.rend());
    return std::vector<T>(list_.begin(), list_.end());
  }

  template <class Fn>
  static void visit(const std::vector<T>& values, Fn& fn, bool stop_on_error) {
    for (const T& value : values) {
      Result<void> r = fn(value);
      if (r) continue;
      if (!r.error().Is(ErrorKind::kStop)) log::Warn("handle wrong: {}", r.error().text());
      if (stop_on_error) return;
    }
  }

  const size_t cap_;       // Constant after construction.
  mutable std::mutex mu_;  // Guards list_.
  std::deque<T> list_;     // Oldest at the front.
};

// A new empty list keeping at most `cap` values; a cap below 1 gives "cap less or equal than 0".
template <class T>
Result<std::shared_ptr<LimitedSortList<T>>> NewLimitedSortList(int cap) {
  if (cap <= 0) return Fail("cap less or equal than 0");
  return std::make_shared<LimitedSortList<T>>(static_cast<size_t>(cap));
}

}  // namespace ozmo::tools
