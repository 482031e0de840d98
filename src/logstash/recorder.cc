#include "logstash/recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>

#include "logstash/logstash.h"
#include "logstash/monitor.h"
#include "logstash/watcher.h"
#include "logstash/watcher_manager.h"
#include "tools/clock.h"
#include "tools/env.h"
#include "tools/fd.h"
#include "tools/file.h"
#include "tools/json_string.h"
#include "tools/log.h"

namespace ozmo::logstash {
namespace {

namespace log = tools::log;
using json = nlohmann::json;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

// A non-negative integer member that fits T; a missing or null member leaves `out` as it is.
template <class T>
tools::Result<void> getNumber(const json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max()))
      return tools::Failf("\"{}\" is out of range", key);
    out = static_cast<T>(v);
    return {};
  }
  if (it->is_number_integer()) return tools::Failf("\"{}\" is negative", key);
  return tools::Failf("\"{}\" is not an integer", key);
}

tools::Result<void> getString(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return tools::Failf("\"{}\" is not a string", key);
  out = it->get<std::string>();
  return {};
}

tools::Result<Record> decodeRecord(const json& r) {
  if (!r.is_object()) return tools::Fail("a record is not an object");
  Record rec;
  tools::Result<void> ok;
  if (ok = getNumber(r, "LogType", rec.LogType); !ok) return tools::Fail(ok.error());
  if (ok = getString(r, "ServerName", rec.ServerName); !ok) return tools::Fail(ok.error());
  if (ok = getString(r, "HandlerName", rec.HandlerName); !ok) return tools::Fail(ok.error());
  if (ok = getString(r, "FileFullPath", rec.FileFullPath); !ok) return tools::Fail(ok.error());
  if (auto it = r.find("Inode"); it != r.end() && !it->is_null()) {
    if (!it->is_object()) return tools::Fail("\"Inode\" is not an object");
    if (ok = getNumber(*it, "Inode", rec.Inode.Inode); !ok) return tools::Fail(ok.error());
  }
  if (ok = getNumber(r, "Offset", rec.Offset); !ok) return tools::Fail(ok.error());
  if (ok = getNumber(r, "LastModified", rec.LastModified); !ok) return tools::Fail(ok.error());
  if (ok = getNumber(r, "LastFileSize", rec.LastFileSize); !ok) return tools::Fail(ok.error());
  if (ok = getString(r, "Did", rec.Did); !ok) return tools::Fail(ok.error());
  return rec;
}

// Writes all of `data`; false with errno set on failure.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

tools::Result<void> writeIndexFile(const std::string& path, std::string_view content) {
  const std::string temp = path + ".tmp";
  // The temporary file is always a new one: a link planted under its name (the directory may be open to
  // others) must not make root write what the link names. A leftover of a crash is removed first.
  ::unlink(temp.c_str());
  tools::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return tools::Fail(tools::ErrnoError("open " + temp, errno));
  if (!writeAll(fd.get(), content) || ::fsync(fd.get()) != 0) {
    auto err = tools::ErrnoError("write " + temp, errno);
    ::unlink(temp.c_str());
    return tools::Fail(err);
  }
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto err = tools::ErrnoError("rename " + temp, errno);
    ::unlink(temp.c_str());
    return tools::Fail(err);
  }
  // The rename itself must survive a crash too.
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (tools::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d) (void)::fsync(d.get());
  return {};
}

// The index file up to and including its first line feed (all of it when there is none). Errors: a read
// error; a line longer than kIndexMaxBytes, which no index of this host's files comes near.
tools::Result<std::string> readFirstLine(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    if (out.size() > kIndexMaxBytes) return tools::Failf("the index is larger than {} bytes", kIndexMaxBytes);
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kIndexMaxBytes + 1 - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return tools::Fail(tools::ErrnoError("read", errno));
    }
    if (n == 0) return out;
    std::string_view chunk(buf, static_cast<size_t>(n));
    if (size_t lf = chunk.find('\n'); lf != std::string_view::npos) {
      out.append(chunk.substr(0, lf + 1));
      return out;
    }
    out.append(chunk);
  }
}

}  // namespace

std::string EncodeIndex(const Index& index) {
  std::string out = "{";
  appendKey(out, "Timestamp");
  out += std::to_string(index.Timestamp);
  out += ',';
  appendKey(out, "Records");
  out += '[';
  for (size_t i = 0; i < index.Records.size(); ++i) {
    const Record& r = index.Records[i];
    if (i > 0) out += ',';
    out += '{';
    appendKey(out, "LogType");
    out += std::to_string(r.LogType) + ",";
    appendKey(out, "ServerName");
    tools::AppendJsonString(out, r.ServerName);
    out += ',';
    appendKey(out, "HandlerName");
    tools::AppendJsonString(out, r.HandlerName);
    out += ',';
    appendKey(out, "FileFullPath");
    tools::AppendJsonString(out, r.FileFullPath);
    out += ',';
    appendKey(out, "Inode");
    out += "{\"Inode\":" + std::to_string(r.Inode.Inode) + "},";
    appendKey(out, "Offset");
    out += std::to_string(r.Offset) + ",";
    appendKey(out, "LastModified");
    out += std::to_string(r.LastModified) + ",";
    appendKey(out, "LastFileSize");
    out += std::to_string(r.LastFileSize) + ",";
    appendKey(out, "Did");
    tools::AppendJsonString(out, r.Did);
    out += '}';
  }
  out += "]}";
  return out;
}

tools::Result<Index> DecodeIndex(std::string_view text) {
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return tools::Fail("the index is not JSON");
  if (!doc.is_object()) return tools::Fail("the index is not a JSON object");
  Index index;
  if (auto it = doc.find("Timestamp"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return tools::Fail("\"Timestamp\" is not an integer");
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return tools::Fail("\"Timestamp\" is out of range");
    }
    index.Timestamp = it->get<int64_t>();
  }
  if (auto it = doc.find("Records"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return tools::Fail("\"Records\" is not an array");
    for (const auto& r : *it) {
      auto rec = decodeRecord(r);
      if (!rec) return tools::Fail(rec.error());
      index.Records.push_back(std::move(*rec));
    }
  }
  return index;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (static_cast<unsigned char>(data[i]) << 16) |
                 (static_cast<unsigned char>(data[i + 1]) << 8) | static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

tools::Result<std::string> Base64Decode(std::string_view text) {
  static constexpr auto kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\n' && c != '\r') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return tools::Failf("illegal base64 data: length {}", clean.size());
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = kValue[static_cast<unsigned char>(c)];
      if (v[k] < 0 || pad > 0) return tools::Failf("illegal base64 data at input byte {}", i + k);
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

bool doFilter(std::string_view name) {
  if (name.empty()) return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return true;
  auto ext = name.substr(dot + 1);
  return std::none_of(ext.begin(), ext.end(), [](char c) { return c >= '0' && c <= '9'; });
}

FileOffsetRecorder::FileOffsetRecorder(FileWatcherManager& manager, Logstash& logstash,
                                       std::string index_path, std::optional<std::string> data_dir)
    : manager_(manager),
      logstash_(logstash),
      indexPath_(std::move(index_path)),
      dataDir_(std::move(data_dir)) {}

void FileOffsetRecorder::record() {
  Index index{tools::UnixSeconds(), {}};
  for (const auto& [path, m] : manager_.Watchers()) {
    auto info = m->fileInfo();
    auto inode = m->inode();
    // A head draining a rotated backup is recorded under the registered path with the backup's own inode
    // and position: recovery finds that inode among the backups and drains it before the new file. Left
    // out, a restart lost the rest of the backup and the new file's first lines.
    if (!info || !inode || (!doFilter(info->name) && m->kind() != MonitorKind::kBackup)) continue;
    const FileWatcher& w = m->watcher();
    Record r;
    r.LogType = m->fileType();
    r.ServerName = w.serverName();
    r.HandlerName = w.handlerName();
    r.FileFullPath = path;
    r.Inode = *inode;
    // Size and time before the offset: a pass commits the offset first, so a record never pairs a new
    // size with an offset short of it.
    r.LastModified = m->lastModified();
    r.LastFileSize = m->lastFileSize();
    // The committed position: a crash mid-pass resends what the server has not acknowledged.
    r.Offset = w.lastOffset();
    r.Did = w.did();
    index.Records.push_back(std::move(r));
  }
  std::string content = Base64Encode(EncodeIndex(index));
  content.push_back('\n');
  std::lock_guard lock(write_mu_);
  if (auto written = writeIndexFile(indexPath_, content); !written) {
    log::Warn("Record logstash index failed, err: {}", written.error().text());
  }
}

void FileOffsetRecorder::Recovery() {
  if (!tools::IsExist(indexPath_)) return;
  tools::UniqueFd fd(::open(indexPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd) {
    log::Warn("Parse logstash index failed, open file err: {}",
              tools::ErrnoError("open " + indexPath_, errno).text());
    return;
  }
  auto line = readFirstLine(fd.get());
  if (!line) {
    log::Warn("Parse logstash index failed, read file data err: {}", line.error().text());
    return;
  }
  auto decoded = Base64Decode(*line);
  if (!decoded) {
    log::Warn("Parse logstash index failed, decode data err: {}", decoded.error().text());
    return;
  }
  auto index = DecodeIndex(*decoded);
  if (!index) {
    log::Warn("Parse logstash index failed, unmarshal index err: {}", index.error().text());
    return;
  }
  if (auto applied = registerIndex(index->Timestamp, index->Records); !applied) {
    log::Warn("Parse logstash index failed, register index err: {}", applied.error().text());
    return;
  }
  log::Info("Parse logstash index successfully");
}

tools::Result<void> FileOffsetRecorder::registerIndex(int64_t timestamp, const std::vector<Record>& records) {
  if (tools::UnixSeconds() - timestamp > kIndexMaxAgeSeconds)
    return tools::Fail(std::string(kErrIndexExpired));
  for (const Record& r : records) {
    if (!tools::IsExist(r.FileFullPath) && !restoreRolledAway(r)) continue;
    if (auto ours = isDataFile(r.FileFullPath); !ours) {
      log::Warn("Recovery {} file ignored, {}", r.FileFullPath, ours.error().text());
      continue;
    }
    // The index is this host's own: its dids are cids the server gave this host, in this run or an earlier
    // one, and stand for the current cid as those of this run do.
    logstash_.info().AddFormerCid(r.Did);
    auto m = logstash_.Register(r.LogType, r.FileFullPath, r.ServerName, r.HandlerName, r.Did);
    if (!m) return tools::Fail(m.error());
    // Already registered (by a collector's first write, or a restart of the service): its monitor keeps
    // its own position, and the records after it still apply, or their files would go again from 0.
    if (!*m) continue;
    manager_.recover(*m, r);
  }
  return {};
}

bool FileOffsetRecorder::restoreRolledAway(const Record& r) {
  if (!inDataDir(r.FileFullPath) || !manager_.BackupHolds(r.FileFullPath, r.Inode)) return false;
  // Created as the writer creates it; O_EXCL: whatever appeared meanwhile is left alone.
  tools::UniqueFd fd(::open(r.FileFullPath.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return false;
  log::Info("Recovery {} file was rolled away, made again to drain its backup first", r.FileFullPath);
  return true;
}

tools::Result<void> FileOffsetRecorder::inDataDir(const std::string& path) const {
  const std::string dir = dataDir_ ? *dataDir_ : tools::GetMetricDirectory();
  if (dir.empty()) return tools::Fail("the data directory is not used");
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash != dir.size() || path.compare(0, slash, dir) != 0 || name.empty() || name == "." ||
      name == "..") {
    return tools::Failf("not in {}", dir);
  }
  return {};
}

tools::Result<void> FileOffsetRecorder::isDataFile(const std::string& path) const {
  if (auto in = inDataDir(path); !in) return in;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return tools::Fail(tools::ErrnoError("lstat " + path, errno));
  if (!S_ISREG(st.st_mode)) return tools::Fail("not a regular file");
  return {};
}

}  // namespace ozmo::logstash
