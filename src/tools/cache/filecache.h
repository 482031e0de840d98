// A small key/value store without expiry, for values that are expensive to build and shared within one
// collection cycle (a parsed TCP table per network namespace). Safe for concurrent use; each operation is
// atomic per key, none spans several keys.
#pragma once

#include <any>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ozmo::tools::cache {

class FileCache {
 public:
  virtual ~FileCache() = default;
  // Stores or replaces the value under `key`.
  virtual void Cache(const std::string& key, std::any value) = 0;
  // Deletes every key present when the walk reaches it; keys stored meanwhile by other threads may stay.
  virtual void ClearAll() = 0;
  // The value under `key`, or nothing. Store large values behind a shared_ptr: the value is copied out.
  virtual std::optional<std::any> Get(const std::string& key) = 0;
};

class FileCacheUtil final : public FileCache {
 public:
  void Cache(const std::string& key, std::any value) override;
  void ClearAll() override;
  std::optional<std::any> Get(const std::string& key) override;

 private:
  std::mutex mu_;  // Guards fileHodler_.
  std::unordered_map<std::string, std::any> fileHodler_;
};

// A new, empty cache.
std::unique_ptr<FileCache> NewFileCache();

// The value under `key` when it holds a T, else null.
template <class T>
std::shared_ptr<const T> GetAs(FileCache& cache, const std::string& key) {
  auto v = cache.Get(key);
  if (!v) return nullptr;
  if (auto* p = std::any_cast<std::shared_ptr<const T>>(&*v)) return *p;
  return nullptr;
}

}  // namespace ozmo::tools::cache
