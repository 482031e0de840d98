#include "logstash/index.h"

#include <gtest/gtest.h>

namespace ozmo::logstash {
namespace {

TEST(IndexCodecTest, JsonKeysInOrderWithoutWhitespace) {
  Index index{1700000000, {{0, "ozmo", "sarLog", "/a/<b>", {42}, 7, 1699999999, 9, "cid-1"}}};
  EXPECT_EQ(EncodeIndex(index),
            R"({"Timestamp":1700000000,"Records":[{"LogType":0,"ServerName":"ozmo","HandlerName":"sarLog",)"
            R"("FileFullPath":"/a/\u003cb\u003e","Inode":{"Inode":42},"Offset":7,"LastModified":1699999999,)"
            R"("LastFileSize":9,"Did":"cid-1"}]})");
  EXPECT_EQ(EncodeIndex(Index{5, {}}), R"({"Timestamp":5,"Records":[]})");
  auto back = DecodeIndex(EncodeIndex(index));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->Records.size(), 1u);
  EXPECT_EQ(back->Records[0].FileFullPath, "/a/<b>");
  EXPECT_EQ(back->Records[0].Inode.Inode, 42u);
  EXPECT_EQ(back->Records[0].Offset, 7);
}

}  // namespace
}  // namespace ozmo::logstash
