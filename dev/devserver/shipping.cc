#include "devserver/shipping.h"

#include <cstring>
#include <string_view>
#include <utility>

namespace ozmo::devserver {

namespace {

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

// Eight bytes at a time, each word mixed in before the next, the length last.
uint64_t textHash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  // Zero to seven bytes remain, padded with zeros; mixing in the length keeps "a" apart from "a"
  // followed by a zero byte.
  uint64_t tail = 0;
  std::memcpy(&tail, text.data() + i, text.size() - i);
  h = (h ^ tail) * 0x9E3779B97F4A7C15ull;
  return mix(h ^ text.size());
}

}  // namespace

bool ShippingBook::HashSet::insert(uint64_t h) {
  if (h == 0) return !std::exchange(zero_, true);
  // Growing first leaves free slots, so the probe below must end. An empty table becomes 1024
  // slots before the mask is taken; once 512 are used, the next non-zero hash doubles it.
  if ((used_ + 1) * 2 > slots_.size()) grow();
  const size_t m = slots_.size() - 1;
  for (size_t i = h & m;; i = (i + 1) & m) {
    if (slots_[i] == h) return false;
    if (slots_[i] == 0) {
      slots_[i] = h;
      ++used_;
      return true;
    }
  }
}

void ShippingBook::HashSet::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, 0);
  const size_t m = slots_.size() - 1;
  // The old hashes are distinct, so no equality test is needed and used_ stays as it was.
  for (uint64_t h : old) {
    if (h == 0) continue;
    size_t i = h & m;
    while (slots_[i] != 0) i = (i + 1) & m;
    slots_[i] = h;
  }
}

void ShippingBook::Add(const std::string& did, const std::string& handler,
                       const std::vector<std::string>& lines) {
  // An empty push makes no entry and is not counted; lines.back() below needs at least one line.
  if (lines.empty()) return;
  std::lock_guard lock(mu_);
  Entry& entry = entries_[{did, handler}];
  ++entry.counts.pushes;
  for (const auto& line : lines) {
    ++entry.counts.received;
    if (!entry.seen.insert(textHash(line))) ++entry.counts.duplicates;
  }
  entry.counts.last = lines.back();
}

void ShippingBook::AddUnanswered(const std::string& did, const std::string& handler, uint64_t lines) {
  if (lines == 0) return;
  std::lock_guard lock(mu_);
  entries_[{did, handler}].counts.unanswered += lines;
}

ShippingCounts ShippingBook::Counts(const std::string& did, const std::string& handler) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({did, handler});
  return it == entries_.end() ? ShippingCounts{} : it->second.counts;
}

nlohmann::json ShippingBook::Json() const {
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard lock(mu_);
  for (const auto& [key, entry] : entries_) {
    out.push_back({{"did", key.first},
                   {"handler", key.second},
                   {"pushes", entry.counts.pushes},
                   {"received", entry.counts.received},
                   {"duplicates", entry.counts.duplicates},
                   {"unanswered", entry.counts.unanswered},
                   {"last", entry.counts.last}});
  }
  return out;
}

}  // namespace ozmo::devserver
