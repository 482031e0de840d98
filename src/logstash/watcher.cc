#include "logstash/watcher.h"

#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <system_error>

#include "logstash/reader.h"
#include "tools/file.h"
#include "tools/log.h"
#include "tools/metrics.h"
#include "tools/serial_worker.h"
#include "tools/uuid.h"
#include "transport/request.h"

namespace ozmo::logstash {
namespace {

namespace log = tools::log;

// A pass's batches compressed at once. Compression bounds shipping: two keep a backlog going at twice a
// one-core gzip and more, at the cost of a second core while one is caught up with.
constexpr size_t kCompressors = 2;
// Batches of a pass that may be past their reading at once (one sending, the others compressed or being
// compressed): a pass holds a few batches at most, yet a slow reply or compression seldom stalls the rest.
constexpr size_t kBatchesAhead = kCompressors + 1;

// `work`'s result, with an exception it throws as the error: a pass's helper threads have no failure guard
// of their own, and a failed batch must stop the ones after it.
template <class Work>
tools::Result<void> guarded(Work&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return tools::Failf("report failure: {}", e.what());
  } catch (...) {
    return tools::Fail("report failure: unknown exception");
  }
}

bool isOwnLog(const std::string& path) {
  return path.size() >= kOwnLogSuffix.size() &&
         std::string_view(path).substr(path.size() - kOwnLogSuffix.size()) == kOwnLogSuffix;
}

// Counts a batch in the lines and bytes families given, under its handler name.
void countBatch(const char* lines_family, const char* bytes_family, const std::string& handler,
                const ReportBody& body) {
  tools::metrics::Get(lines_family, {{"handler", handler}}).Add(static_cast<double>(body.lines()));
  tools::metrics::Get(bytes_family, {{"handler", handler}}).Add(static_cast<double>(body.bytes()));
}

}  // namespace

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
  if (resolveDid().empty()) return tools::Fail(tools::ErrorKind::kNotFound, kErrNotFound);
  unresolved_.store(false);
  std::lock_guard lock(mutex_);
  auto result = pass(info, parent_dir + "/" + info.name);
  offset_.store(lastOffset_.load());
  return result;
}

tools::Result<void> FileWatcher::pass(const FileInfo& info, const std::string& path) {
  if (closed_.load()) return tools::Failf("{}{}", kErrWatcherClosed, path);
  auto reader = NewFileReader(path, info, offset_.load());
  if (!reader) return tools::Fail(reader.error());
  // A file cut in place (by hand, or a copy-and-truncate rotation) is read again from its start: from the
  // old offset the first line would go as a fragment, or nothing at all until the file outgrew it.
  if (const int64_t from = offset_.load(); from > info.size) {
    log::Info("File {} is shorter than its offset {} ({} bytes), read again from 0", path, from, info.size);
    (*reader)->rewind();
  } else if (!(*reader)->startsAfterLineEnd()) {
    log::Info("File {} has no line end before its offset {}, read again from 0", path, from);
    (*reader)->rewind();
  }
  if ((*reader)->offset() == 0) {
    offset_.store(0);
    lastOffset_.store(0);
  }

  // The batches overlap: one is sent and waits for its reply while the next ones are compressed and the
  // one after them is read. Each stage has threads of its own for the pass (a compressor keeps its tables
  // warm on one core); sends go one at a time and in file order, each after its own compression. A batch
  // commits right after its own success, which comes only after the success of the one before it: once
  // one fails nothing after it goes, so the next pass reads again from the last commit, as if the batches
  // had gone one by one. Without threads to spare each batch goes in turn from this thread.
  std::deque<std::future<tools::Result<void>>> flights;
  bool failed = false;  // A send failed; only the sender reads and writes it.
  std::optional<tools::SerialWorker>
      sender;  // Waits for the compressors, so it is declared first and ends last.
  std::deque<tools::SerialWorker> compressors;
  size_t turn = 0;  // The compressor of the next batch.
  bool inline_only = false;
  auto batch = std::make_unique<Batch>();
  auto settle = [&](size_t keep) -> tools::Result<void> {
    while (flights.size() > keep) {
      auto sent = flights.front().get();
      if (!sent) return sent;
      flights.pop_front();
    }
    return {};
  };
  // `last`: no batch follows. A pass whose lines fit one batch (the usual tick) goes from this thread
  // and starts none.
  auto ship = [&](bool last) -> tools::Result<void> {
    batch->end = offset_.load();
    if (auto settled = settle(kBatchesAhead - 1); !settled) return settled;
    std::shared_ptr<Batch> next(std::move(batch));
    batch = std::make_unique<Batch>();
    if (last && !sender) inline_only = true;
    if (!sender && !inline_only) {
      try {
        sender.emplace("ship-send");
        while (compressors.size() < kCompressors) compressors.emplace_back("ship-compress");
      } catch (const std::system_error& e) {
        log::Warn("Report log in turn, file: {}, no thread for the next batch: {}", path, e.what());
        compressors.clear();
        sender.reset();
        inline_only = true;
      }
    }
    if (inline_only) {
      tools::Result<void> sent = prepare(*next, path);
      if (sent) sent = send(*next, path);
      if (sent) lastOffset_.store(next->end);
      return sent;
    }
    auto encoded = std::make_shared<std::promise<tools::Result<void>>>();
    std::shared_future<tools::Result<void>> ready = encoded->get_future().share();
    auto done = std::make_shared<std::promise<tools::Result<void>>>();
    auto flight = done->get_future();
    compressors[turn++ % compressors.size()].Post(
        [this, &path, next, encoded] { encoded->set_value(guarded([&] { return prepare(*next, path); })); });
    sender->Post([this, &path, &failed, next, done, ready] {
      tools::Result<void> sent = ready.get();
      if (failed) {
        done->set_value(tools::Fail("not sent: a report before it failed"));
        return;
      }
      if (sent) sent = guarded([&] { return send(*next, path); });
      // Committed here, before the next send starts, so the index never lags a success.
      if (sent) lastOffset_.store(next->end);
      failed = !sent;
      done->set_value(std::move(sent));
    });
    flights.push_back(std::move(flight));
    return {};
  };

  tools::Result<std::string_view> line = (*reader)->readLineView();
  for (; line; line = (*reader)->readLineView()) {
    if (line->empty()) continue;
    batch->body.add(*line);
    offset_.store((*reader)->offset());
    if (batch->body.bytes() > kBatchBytes) {
      if (auto shipped = ship(false); !shipped) return shipped;
    }
  }
  if (!IsEndOfData(line.error())) log::Warn("Read file err: {}", line.error().text());
  if (!batch->body.empty()) {
    if (auto shipped = ship(true); !shipped) return shipped;
  }
  return settle(0);
}

std::map<std::string, std::string> FileWatcher::headersFor(std::string did, const std::string& rid) const {
  transport::Request request = transport::NewRequest(info_);
  request.AddHeader("did", std::move(did));
  request.AddHeader(transport::kHeaderRequestId, rid);
  return std::move(request.Headers);
}

tools::Result<void> FileWatcher::prepare(Batch& batch, const std::string& path) const {
  std::string did = resolveDid();
  if (did.empty()) return {};  // Left to send, which resolves it again.
  return encode(batch, std::move(did), path);
}

tools::Result<void> FileWatcher::encode(Batch& batch, std::string did, const std::string& path) const {
  if (batch.rid.empty()) batch.rid = tools::GetUUID();
  batch.headers = headersFor(std::move(did), batch.rid);
  auto gzip = tools::CompressByGzip(batch.body.document(batch.headers));
  if (!gzip) {
    batch.gzip.clear();
    log::Warn("Encode log message failed, file: {}, offset: {}, err: {}", path, batch.end,
              gzip.error().text());
    return tools::Fail(gzip.error());
  }
  batch.gzip = std::move(*gzip);
  return {};
}

tools::Result<void> FileWatcher::report(const std::vector<std::string>& lines,
                                        const std::string& file_full_path) {
  Batch batch;
  for (const auto& line : lines) batch.body.add(line);
  batch.end = offset_.load();
  return send(batch, file_full_path);
}

tools::Result<void> FileWatcher::send(Batch& batch, const std::string& file_full_path) {
  // The did and the headers are those of the moment of sending, whatever they were when it was encoded.
  std::string did = resolveDid();
  if (did.empty()) return {};
  if (batch.gzip.empty() || headersFor(did, batch.rid) != batch.headers) {
    if (auto encoded = encode(batch, std::move(did), file_full_path); !encoded) return encoded;
  }
  transport::Uri uri = transport::NewUri(handlerName_, transport::AllCompress, info_);
  uri.ServerName = serverName_;

  const bool own_log = isOwnLog(file_full_path);
  auto response =
      transport_.InvokeEncoded(uri, transport::EncodedRequest{batch.rid, std::move(batch.gzip), true});
  batch.gzip.clear();
  if (response && response->Success) {
    countBatch(tools::metrics::kShippedLines, tools::metrics::kShippedBytes, handlerName_, batch.body);
    if (!own_log) {
      log::Info("Report log success, file: {}, offset: {}, size: {}", file_full_path, batch.end,
                batch.body.lines());
    }
    return {};
  }
  tools::Error failure = response ? tools::Error(response->Error) : response.error();
  // No answer at all (time-out, closed or missing connection, an unreadable reply): the server may not
  // have the lines, so they go again in the next pass. A refusal is the server's decision on this batch.
  if (own_log || !response) {
    log::Warn("Report log message failed, file: {}, offset: {}, err: {}", file_full_path, batch.end,
              failure.text());
    return tools::Fail(failure);
  }
  log::Warn("Report log message failed, file: {}, skip offset: {}, err: {}", file_full_path, batch.end,
            failure.text());
  countBatch(tools::metrics::kSkippedLines, tools::metrics::kSkippedBytes, handlerName_, batch.body);
  return {};
}

}  // namespace ozmo::logstash
