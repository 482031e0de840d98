// What the development server has taken of the shipped data lines, per data id (the "did" header of a
// log push) and handler name: how many lines, how many of them it had taken before, and the last one.
// Safe for concurrent use.
//
// A line counts as received twice when the same text came before under the same did and handler. The
// server cannot know a line's position in the agent's file, but every data-file line starts with its
// time stamp, so equal text stands for the same line sent again. Texts are kept as 64-bit hashes: a few
// megabytes per million lines, with a chance of a false repeat far below one in a million.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace ozmo::devserver {

struct ShippingCounts {
  uint64_t pushes = 0;      // Accepted log pushes.
  uint64_t received = 0;    // Lines in them.
  uint64_t duplicates = 0;  // Lines whose text came before.
  uint64_t unanswered = 0;  // Lines of accepted pushes that were not answered; the agent sends them again.
  std::string last;         // The last line taken.
};

class ShippingBook {
 public:
  ShippingBook() = default;
  ShippingBook(const ShippingBook&) = delete;
  ShippingBook& operator=(const ShippingBook&) = delete;

  // Counts the lines of one accepted push, in order.
  void Add(const std::string& did, const std::string& handler, const std::vector<std::string>& lines);

  // Counts `lines` lines of an accepted push as not answered.
  void AddUnanswered(const std::string& did, const std::string& handler, uint64_t lines);

  // The counts of one did and handler (zero when nothing came).
  ShippingCounts Counts(const std::string& did, const std::string& handler) const;

  // [{"did","handler","pushes","received","duplicates","unanswered","last"}...] ordered by did, then
  // handler.
  nlohmann::json Json() const;

 private:
  // Hashes in one open-addressed table: no allocation per line, half full at most.
  class HashSet {
   public:
    // False when `h` was there already.
    bool insert(uint64_t h);

   private:
    void grow();
    std::vector<uint64_t> slots_;  // 0 marks a free slot; a hash of 0 is kept as `zero_`.
    size_t used_ = 0;
    bool zero_ = false;
  };
  struct Entry {
    ShippingCounts counts;
    HashSet seen;  // Hashes of the texts taken.
  };

  mutable std::mutex mu_;  // Guards entries_.
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

}  // namespace ozmo::devserver
