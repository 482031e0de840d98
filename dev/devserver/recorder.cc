/*
 * Writes records to append-only files that are opened on first use and kept open, and replaces one
 * info file as a whole. Request and Lines build their complete text first, then take the mutex,
 * get the file from file() and write through writeAll. The map of open files is the state they
 * share, and the mutex also keeps records from mixing.
 */
#include "devserver/recorder.h"

#include <cerrno>
#include <filesystem>

#include "devserver/records.h"

namespace ozmo::devserver {

namespace {

// The flush is part of the check, since a full disk may show only when buffered bytes go out.
tools::Result<void> writeAll(std::FILE* f, std::string_view text, const std::string& path) {
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) {
    return tools::Fail(tools::ErrnoError("write " + path, errno));
  }
  return {};
}

}  // namespace

Recorder::Recorder(std::string dir) : dir_(std::move(dir)) {}

Recorder::~Recorder() {
  for (auto& [name, f] : files_) std::fclose(f);
}

tools::Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return tools::Failf("create output directory {}: {}", dir, ec.message());
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Recorder> recorder(new Recorder(dir));
  std::lock_guard lock(recorder->mu_);
  // Opened early so that a directory that cannot be written fails here and not at the first call.
  if (auto f = recorder->file(std::string(kRequestsFile)); !f) return tools::Fail(f.error());
  return recorder;
}

tools::Result<std::FILE*> Recorder::file(const std::string& name) {
  if (auto it = files_.find(name); it != files_.end()) return it->second;
  const std::string path = dir_ + "/" + name;
  // "a" keeps what earlier runs wrote; "e" closes the file in child processes that exec.
  std::FILE* f = std::fopen(path.c_str(), "ae");
  if (f == nullptr) return tools::Fail(tools::ErrnoError("open " + path, errno));
  // Stored only after a successful open, so a failed one is tried again next time.
  files_[name] = f;
  return f;
}

tools::Result<void> Recorder::Request(const nlohmann::json& record) { return writeRequest(DumpLine(record)); }

tools::Result<void> Recorder::Request(const nlohmann::json& record, const StringMap& params) {
  return writeRequest(DumpLineWith(record, "params", params));
}

tools::Result<void> Recorder::writeRequest(std::string line) {
  // Added before the write so that record and line end go out together under one lock.
  line.push_back('\n');
  std::lock_guard lock(mu_);
  auto f = file(std::string(kRequestsFile));
  if (!f) return tools::Fail(f.error());
  return writeAll(*f, line, dir_ + "/" + std::string(kRequestsFile));
}

tools::Result<void> Recorder::Lines(std::string_view handler, const std::vector<std::string>& lines) {
  size_t size = 0;
  // Exact unless a line holds breaks; each of those takes one byte more, and the string then
  // grows.
  for (const auto& line : lines) size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (const auto& line : lines) {
    if (line.find('\n') == std::string::npos && line.find('\r') == std::string::npos) {
      text += line;
    } else {
      for (char c : line) {
        if (c == '\n') {
          text += "\\n";
        } else if (c == '\r') {
          text += "\\r";
        } else {
          text.push_back(c);
        }
      }
    }
    text.push_back('\n');
  }
  const std::string name = std::string(handler) + std::string(kLinesSuffix);
  std::lock_guard lock(mu_);
  auto f = file(name);
  if (!f) return tools::Fail(f.error());
  return writeAll(*f, text, dir_ + "/" + name);
}

tools::Result<void> Recorder::Info(const nlohmann::json& info) {
  const std::string path = dir_ + "/" + std::string(kInfoFile);
  const std::string tmp = path + ".tmp";
  // "w" drops anything left in the temporary file by an earlier run.
  std::FILE* f = std::fopen(tmp.c_str(), "we");
  if (f == nullptr) return tools::Fail(tools::ErrnoError("open " + tmp, errno));
  auto ok = writeAll(f, info.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", tmp);
  std::fclose(f);
  if (!ok) return ok;
  // Renamed into place so a script never reads half a file.
  if (std::rename(tmp.c_str(), path.c_str()) != 0)
    return tools::Fail(tools::ErrnoError("rename " + tmp, errno));
  return {};
}

}  // namespace ozmo::devserver
