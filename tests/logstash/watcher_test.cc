#include "logstash/watcher.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "fake_invoker.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace ozmo::logstash {
namespace {

using testing::FakeInvoker;
using Answer = FakeInvoker::Answer;

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() {
    info_.SetCid("cid-1");
    watcher_ = std::make_unique<FileWatcher>(invoker_, info_, "ozmo", "sarLog", "cid-1");
  }

  // One pass over the file as it is now.
  tools::Result<void> pass(const std::string& name = "default-sar") {
    auto status = StatFile(dir_.Join(name));
    EXPECT_TRUE(status.has_value());
    return watcher_->modified(*status, dir_.path());
  }

  testsupport::TempDir dir_;
  meta::Meta info_;
  FakeInvoker invoker_;
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(WatcherTest, ReportCarriesLinesSizeDidAndCompression) {
  dir_.Write("default-sar", "l1\n\nl<2>\r\npartial");
  ASSERT_TRUE(pass().has_value());
  auto sent = invoker_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].lines, (std::vector<std::string>{"l1", "l<2>"}));
  EXPECT_EQ(sent[0].request.Params.at("size"), "2");
  EXPECT_EQ(sent[0].request.Headers.at("did"), "cid-1");
  EXPECT_EQ(sent[0].uri.CompressVersion, "2");
  EXPECT_EQ(sent[0].uri.ServerName, "ozmo");
  EXPECT_EQ(sent[0].uri.HandlerName, "sarLog");
  EXPECT_EQ(watcher_->lastOffset(), 10);  // Just past "l<2>\r\n"; the partial line waits.
  EXPECT_EQ(watcher_->offset(), watcher_->lastOffset());

  // Completed later, the last line goes from its start.
  dir_.Write("default-sar", "l1\n\nl<2>\r\npartial line\n");
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(invoker_.Sent().back().lines, std::vector<std::string>{"partial line"});
}

TEST_F(WatcherTest, BacklogGoesInBatchesOfJustOver200KiB) {
  std::string content;
  const std::string line(999, 'x');  // 1000 bytes with the line feed.
  for (int i = 0; i < 500; ++i) content += line + "\n";
  dir_.Write("default-sar", content);
  ASSERT_TRUE(pass().has_value());
  auto sent = invoker_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].lines.size(), 206u);  // 206 * 999 is the first total over 204800.
  EXPECT_EQ(sent[1].lines.size(), 206u);
  EXPECT_EQ(sent[2].lines.size(), 88u);
  EXPECT_EQ(watcher_->lastOffset(), 500000);
}

// A failed batch in the middle: what went before stays committed, the rest is read again next time.
TEST_F(WatcherTest, CommittedOffsetAfterEachBatch) {
  std::string content;
  const std::string line(999, 'y');
  for (int i = 0; i < 500; ++i) content += line + "\n";
  dir_.Write("default-sar", content);
  invoker_.Queue({Answer::kOk, Answer::kNoAnswer});
  testsupport::LogCapture logs;
  auto r = pass();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "request timeout");
  EXPECT_EQ(watcher_->lastOffset(), 206000);
  EXPECT_EQ(watcher_->offset(), 206000);
  EXPECT_TRUE(logs.Has("Report log message failed, file: " + dir_.Join("default-sar") + ", offset: 412000"));
  EXPECT_EQ(invoker_.Calls(), 1) << "the batch read ahead is not sent (and answered) after the failure";

  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(invoker_.Lines().size(), 500u);  // Once each.
  EXPECT_EQ(watcher_->lastOffset(), 500000);
}

// A report that throws (here the transport) fails the pass like an unanswered one: the batches before it
// stay committed, none after it goes, and the process goes on.
TEST_F(WatcherTest, ThrowingReportFailsThePass) {
  std::string content;
  for (int i = 0; i < 500; ++i) content += std::string(999, 't') + "\n";
  dir_.Write("default-sar", content);
  int calls = 0;
  invoker_.OnInvoke([&] {
    if (++calls == 2) throw std::runtime_error("transport broke");
  });
  testsupport::LogCapture logs;
  auto r = pass();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "report failure: transport broke");
  EXPECT_EQ(watcher_->lastOffset(), 206000);
  EXPECT_EQ(calls, 2);
  invoker_.OnInvoke(nullptr);
  ASSERT_TRUE(pass().has_value());
  EXPECT_EQ(invoker_.Lines().size(), 500u);
}

// A refusal skips the batch of a data file; the agent's own log and an unanswered call keep it.
TEST_F(WatcherTest, FailedReports) {
  struct Case {
    const char* name;
    std::string file;
    Answer answer;
    bool pass_fails;
    int64_t committed;
    const char* log;
  } cases[] = {
      {"refused data file is skipped", "default-sar", Answer::kRefuse, false, 3,
       "skip offset: 3, err: refused"},
      {"refused own log is retried", "ozmo-agent.log", Answer::kRefuse, true, 0, "offset: 3, err: refused"},
      {"no answer keeps a data file's lines", "default-sar", Answer::kNoAnswer, true, 0,
       "offset: 3, err: request timeout"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    meta::Meta info;
    info.SetCid("cid-1");
    FakeInvoker invoker;
    FileWatcher w(invoker, info, "ozmo", "sarLog", "cid-1");
    auto path = dir.Write(c.file, "ab\n");
    invoker.Queue({c.answer});
    testsupport::LogCapture logs;
    auto r = w.modified(*StatFile(path), dir.path());
    EXPECT_EQ(r.has_value(), !c.pass_fails) << c.name;
    EXPECT_EQ(w.lastOffset(), c.committed) << c.name;
    EXPECT_TRUE(logs.Has(c.log)) << c.name << "\n" << logs.Text();
    // The next pass sends the line only where it was kept.
    ASSERT_TRUE(w.modified(*StatFile(path), dir.path()).has_value()) << c.name;
    EXPECT_EQ(invoker.Lines().size(), c.committed == 0 ? 1u : 0u) << c.name;
  }
}

// A line of several megabytes goes whole, alone in its batch; NUL bytes and invalid UTF-8 travel escaped.
TEST_F(WatcherTest, HugeAndOddLines) {
  const std::string huge(3 << 20, 'h');
  dir_.Write("default-sar", huge + "\n" + std::string("n\0l\xff", 4) + "\n");
  ASSERT_TRUE(pass().has_value());
  auto sent = invoker_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].lines, std::vector<std::string>{huge});
  EXPECT_EQ(sent[1].lines, std::vector<std::string>{std::string("n\0l\xef\xbf\xbd", 6)});
  EXPECT_EQ(watcher_->lastOffset(), static_cast<int64_t>(huge.size() + 6));
}

TEST_F(WatcherTest, UnresolvableDidAndClosedWatcher) {
  dir_.Write("default-sar", "a\n");
  FileWatcher orphan(invoker_, info_, "ozmo", "sarLog", "gone");
  auto r = orphan.modified(*StatFile(dir_.Join("default-sar")), dir_.path());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "not found");

  watcher_->close();
  r = pass();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "File watcher has been closed. file: " + dir_.Join("default-sar"));
  EXPECT_EQ(invoker_.Calls(), 0);
}

// The did resolves at report time: a table entry stands for an instance id, an earlier cid for the current.
TEST_F(WatcherTest, DidResolvesAtEachReport) {
  dir_.Write("default-sar", "a\n");
  info_.SetCid("cid-2");
  ASSERT_TRUE(pass().has_value());
  ASSERT_EQ(invoker_.Sent().size(), 1u);
  EXPECT_EQ(invoker_.Sent()[0].request.Headers.at("did"), "cid-2");

  // A batch compressed ahead while the one before waits goes out with the headers of its own sending: the
  // cid changes during the first report of three.
  std::string content;
  for (int i = 0; i < 500; ++i) content += std::string(999, 'c') + "\n";
  dir_.Write("default-sar", content);
  invoker_.OnInvoke([&, first = true]() mutable {
    if (std::exchange(first, false)) info_.SetCid("cid-3");
  });
  ASSERT_TRUE(pass().has_value());
  invoker_.OnInvoke(nullptr);
  auto sent = invoker_.Sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1].request.Headers.at("did"), "cid-2");
  for (size_t i : {2u, 3u}) {
    EXPECT_EQ(sent[i].request.Headers.at("did"), "cid-3") << i;
    EXPECT_EQ(sent[i].request.Headers.at("cid"), "cid-3") << i;
  }

  // Resolving to nothing between the check and the report: nothing is sent, the lines count as done.
  FileWatcher w(invoker_, info_, "ozmo", "processLog", "cid-2");
  EXPECT_TRUE(w.report({"x"}, dir_.Join("default-sar")).has_value());
  FileWatcher unknown(invoker_, info_, "ozmo", "processLog", "i-9");
  EXPECT_TRUE(unknown.report({"x"}, dir_.Join("default-sar")).has_value());
  EXPECT_EQ(invoker_.Sent().size(), 5u);
}

}  // namespace
}  // namespace ozmo::logstash
