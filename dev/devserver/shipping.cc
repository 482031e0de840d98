#include "devserver/shipping.h"

#include <string_view>

namespace ozmo::devserver {

namespace {

// FNV-1a over the text, then a final mix so that texts differing only at the end spread over all bits.
uint64_t textHash(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  return h;
}

}  // namespace

void ShippingBook::Add(const std::string& did, const std::string& handler,
                       const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  std::lock_guard lock(mu_);
  Entry& entry = entries_[{did, handler}];
  ++entry.counts.pushes;
  for (const auto& line : lines) {
    ++entry.counts.received;
    if (!entry.seen.insert(textHash(line)).second) ++entry.counts.duplicates;
  }
  entry.counts.last = lines.back();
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
                   {"last", entry.counts.last}});
  }
  return out;
}

}  // namespace ozmo::devserver
