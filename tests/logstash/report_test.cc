#include "logstash/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "meta/meta.h"
#include "transport/request.h"

namespace ozmo::logstash {
namespace {

TEST(EncodeMsgsTest, ReadsBackAsTheLines) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {""}, {"1703240000|cpu,0.5|", "q\"\\<&>", "\xc3\xa9\xe2\x80\xa8"}};
  for (const auto& lines : cases) {
    EXPECT_EQ(nlohmann::json::parse(EncodeMsgs(lines)).get<std::vector<std::string>>(), lines);
  }
  EXPECT_EQ(EncodeMsgs({}), "[]");
  EXPECT_EQ(EncodeMsgs({"a", "<"}), R"(["a","\u003c"])");
}

// The document built line by line is exactly the one the transport would have encoded from the request.
TEST(ReportBodyTest, DocumentIsWhatEncodeRequestWrites) {
  std::string all_bytes;
  for (int c = 0; c < 256; ++c) all_bytes.push_back(static_cast<char>(c));
  const std::vector<std::vector<std::string>> cases = {
      {"1703240000|cpu:1.00,|mem:1,2|"},
      {"q\"uote\\slash/", "<a href=\"x\">&amp;</a>", "\b\f\n\r\t\x01\x1f\x7f"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "x\xe2\x80\xa8y\xe2\x80\xa9z",
       "\x80\xe2\x82|\xc0\xaf|\xed\xa0\x80"},
      {std::string("nul\0byte", 8), all_bytes, ""},
  };
  meta::Meta info;
  info.SetCid("cid-\xc3\xa9\"1");
  for (const auto& lines : cases) {
    transport::Request request = transport::NewRequest(info);
    request.AddHeader("did", "d\\x").AddHeader("rid", "r-1");
    ReportBody body;
    for (const auto& line : lines) body.add(line);
    EXPECT_EQ(body.lines(), lines.size());
    request.AddParam("size", std::to_string(lines.size())).AddParam("msgs", EncodeMsgs(lines));
    auto expected = transport::EncodeRequest(request);
    ASSERT_TRUE(expected);
    EXPECT_EQ(body.document(request.Headers), *expected) << lines[0];
  }
}

}  // namespace
}  // namespace ozmo::logstash
