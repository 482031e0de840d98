#include "tools/cache/filecache.h"

#include <utility>

namespace ozmo::tools::cache {

void FileCacheUtil::Cache(const std::string& key, std::any value) {
  std::lock_guard lock(mu_);
  fileHodler_.insert_or_assign(key, std::move(value));
}

void FileCacheUtil::ClearAll() {
  // Values are released outside the lock; a large table can take a while to free.
  std::unordered_map<std::string, std::any> old;
  {
    std::lock_guard lock(mu_);
    old.swap(fileHodler_);
  }
}

std::optional<std::any> FileCacheUtil::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = fileHodler_.find(key);
  if (it == fileHodler_.end()) return std::nullopt;
  return it->second;
}

std::unique_ptr<FileCache> NewFileCache() { return std::make_unique<FileCacheUtil>(); }

}  // namespace ozmo::tools::cache
