#include "logstash/watcher.h"

#include <array>

#include "logstash/reader.h"
#include "tools/log.h"
#include "tools/metrics.h"
#include "transport/request.h"

namespace ozmo::logstash {
namespace {

namespace log = tools::log;

// Bytes that go into a JSON string as they are.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

// The length of the valid UTF-8 sequence at s[i] (a byte of 0x80 or more), or 0 when there is none.
size_t utf8Length(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

bool isOwnLog(const std::string& path) {
  return path.size() >= kOwnLogSuffix.size() &&
         std::string_view(path).substr(path.size() - kOwnLogSuffix.size()) == kOwnLogSuffix;
}

// Counts a batch in the lines and bytes families given, under its handler name.
void countBatch(const char* lines_family, const char* bytes_family, const std::string& handler,
                const std::vector<std::string>& lines) {
  size_t bytes = 0;
  for (const auto& line : lines) bytes += line.size();
  tools::metrics::Get(lines_family, {{"handler", handler}}).Add(static_cast<double>(lines.size()));
  tools::metrics::Get(bytes_family, {{"handler", handler}}).Add(static_cast<double>(bytes));
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  size_t start = 0, i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    out.append(text, start, i - start);
    if (c < 0x80) {
      appendEscape(out, c);
      ++i;
    } else if (size_t n = utf8Length(text, i); n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(text, i, n);
      }
      i += n;
    }
    start = i;
  }
  out.append(text, start, i - start);
  out.push_back('"');
}

std::string EncodeMsgs(const std::vector<std::string>& lines) {
  size_t size = 2;
  for (const auto& l : lines) size += l.size() + 3;
  std::string out;
  out.reserve(size + size / 16);
  out.push_back('[');
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJsonString(out, lines[i]);
  }
  out.push_back(']');
  return out;
}

FileWatcher::FileWatcher(transport::RequestInvoker& invoker, const meta::Meta& info, std::string server_name,
                         std::string handler_name, std::string did)
    : transport_(invoker),
      info_(info),
      serverName_(std::move(server_name)),
      handlerName_(std::move(handler_name)),
      did_(std::move(did)) {}

std::unique_ptr<FileWatcher> FileWatcher::sibling() const {
  return std::make_unique<FileWatcher>(transport_, info_, serverName_, handlerName_, did_);
}

void FileWatcher::setOffsets(int64_t offset) {
  std::lock_guard lock(mutex_);
  offset_.store(offset);
  lastOffset_.store(offset);
}

void FileWatcher::close() {
  std::lock_guard lock(mutex_);
  closed_.store(true);
}

tools::Result<void> FileWatcher::modified(const FileInfo& info, const std::string& parent_dir) {
  if (resolveDid().empty()) return tools::Fail(std::string(kErrNotFound));
  std::lock_guard lock(mutex_);
  auto result = pass(info, parent_dir + "/" + info.name);
  offset_.store(lastOffset_.load());
  return result;
}

tools::Result<void> FileWatcher::pass(const FileInfo& info, const std::string& path) {
  if (closed_.load()) return tools::Failf("{}{}", kErrWatcherClosed, path);
  auto reader = NewFileReader(path, info, offset_.load());
  if (!reader) return tools::Fail(reader.error());

  std::vector<std::string> batch;
  size_t total = 0;
  tools::Result<std::string> line = (*reader)->readLine();
  for (; line; line = (*reader)->readLine()) {
    if (line->empty()) continue;
    total += line->size();
    batch.push_back(std::move(*line));
    offset_.store((*reader)->offset());
    if (total > kBatchBytes) {
      if (auto sent = report(batch, path); !sent) return sent;
      lastOffset_.store(offset_.load());
      batch.clear();
      total = 0;
    }
  }
  if (!IsEndOfData(line.error())) log::Warn("Read file err: {}", line.error().text());
  if (!batch.empty()) {
    if (auto sent = report(batch, path); !sent) return sent;
    lastOffset_.store(offset_.load());
  }
  return {};
}

tools::Result<void> FileWatcher::report(const std::vector<std::string>& lines,
                                        const std::string& file_full_path) {
  std::string did = resolveDid();
  if (did.empty()) return {};

  transport::Request request = transport::NewRequest(info_);
  request.AddParam("size", std::to_string(lines.size()));
  request.AddParam("msgs", EncodeMsgs(lines));
  request.AddHeader("did", std::move(did));
  transport::Uri uri = transport::NewUri(handlerName_, transport::AllCompress, info_);
  uri.ServerName = serverName_;

  const bool own_log = isOwnLog(file_full_path);
  auto response = transport_.Invoke(uri, request);
  if (response && response->Success) {
    countBatch(tools::metrics::kShippedLines, tools::metrics::kShippedBytes, handlerName_, lines);
    if (!own_log) {
      log::Info("Report log success, file: {}, offset: {}, size: {}", file_full_path, offset_.load(),
                lines.size());
    }
    return {};
  }
  tools::Error failure = response ? tools::Error(response->Error) : response.error();
  // No answer at all (time-out, closed or missing connection, an unreadable reply): the server may not
  // have the lines, so they go again in the next pass. A refusal is the server's decision on this batch.
  if (own_log || !response) {
    log::Warn("Report log message failed, file: {}, offset: {}, err: {}", file_full_path, offset_.load(),
              failure.text());
    return tools::Fail(failure);
  }
  log::Warn("Report log message failed, file: {}, skip offset: {}, err: {}", file_full_path, offset_.load(),
            failure.text());
  countBatch(tools::metrics::kSkippedLines, tools::metrics::kSkippedBytes, handlerName_, lines);
  return {};
}

}  // namespace ozmo::logstash
