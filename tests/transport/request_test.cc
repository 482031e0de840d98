/*
 * Pins how a request record is filled from metadata, written as JSON text and read back.
 * NewRequest and NewUri get a hand-made metadata record, so their output is known in full.
 * EncodeRequest is compared with exact text, which makes key order and escapes part of the
 * contract, while DecodeRequest is checked through the maps it yields or a part of its error text.
 * One test uses the process-wide record behind meta::Info() and clears its cid before and after,
 * because that state is shared.
 */
#include "transport/request.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ozmo::transport {
namespace {

using Strings = std::map<std::string, std::string>;

// A metadata record as Init leaves it on a host with process id 4242.
void fill(meta::Meta& info) {
  info.Pid = "4242";
  info.VpcId = "vpc-1";
  info.Ip = "10.0.0.5";
  info.Version = std::string(meta::kVersion);
}

TEST(NewRequestTest, DefaultHeadersBeforeAndAfterConnect) {
  meta::Meta info;
  fill(info);
  Request before = NewRequest(info);
  EXPECT_EQ(
      before.Headers,
      (Strings{
          {"FR", "C"}, {"pid", "4242"}, {"uid", ""}, {"type", "OZMO_AGENT"}, {"v", "1.5.0"}, {"zdv", ""}}));
  EXPECT_TRUE(before.Params.empty());

  // The cid is the one header that depends on connecting: without it there are the six defaults,
  // with it 6 + 1 = 7.
  info.SetCid("cid-from-server");
  Request after = NewRequest(info);
  EXPECT_EQ(after.Headers.at("cid"), "cid-from-server");
  EXPECT_EQ(after.Headers.size(), 7u);
}

TEST(NewRequestTest, ProcessRecordByDefault) {
  // The shared record may hold a cid from earlier use, so it is emptied first. An empty cid leaves
  // the header out instead of sending it blank.
  meta::Info().SetCid("");
  EXPECT_FALSE(NewRequest().Headers.contains("cid"));
  meta::Info().SetCid("c-9");
  EXPECT_EQ(NewRequest().Headers.at("cid"), "c-9");
  meta::Info().SetCid("");
}

TEST(RequestTest, AddChainsAndIgnoresEmptyKeys) {
  Request r;
  // An entry with an empty key is dropped but still returns the same request, so the chain goes
  // on. The second cmd replaces the first, which leaves start.
  Request& same = r.AddParam("cmd", "stop").AddParam("", "x").AddParam("cmd", "start").AddHeader("", "y");
  EXPECT_EQ(&same, &r);
  EXPECT_EQ(r.Params, (Strings{{"cmd", "start"}}));
  EXPECT_TRUE(r.Headers.empty());
}

TEST(UriTest, StandardAddress) {
  meta::Meta info;
  fill(info);
  Uri uri = NewUri("heartbeat", NoCompress, info);
  EXPECT_EQ(uri.ServerName, "ozmo");
  EXPECT_EQ(uri.HandlerName, "heartbeat");
  EXPECT_EQ(uri.VpcId, "vpc-1");
  EXPECT_EQ(uri.Ip, "10.0.0.5");
  EXPECT_EQ(uri.Pid, "4242");
  EXPECT_EQ(uri.Tag, "OZMO_AGENT");
  EXPECT_EQ(uri.RequestId, "");
  EXPECT_EQ(uri.CompressVersion, "1");
  EXPECT_EQ(AllCompress, "2");
}

TEST(EncodeRequestTest, SortedKeysAndEscapes) {
  Request r;
  // Entries go in unsorted because the output follows byte order: capitals come before small
  // letters, so FR precedes cid and B precedes a.
  r.AddHeader("rid", "1").AddHeader("FR", "C").AddHeader("cid", "c");
  r.AddParam("name", "log\"stash\n").AddParam("cmd", "stop").AddParam("B", "").AddParam("a", "");
  auto out = EncodeRequest(r);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"headers":{"FR":"C","cid":"c","rid":"1"},)"
                  R"("params":{"B":"","a":"","cmd":"stop","name":"log\"stash\n"}})");

  Request empty;
  EXPECT_EQ(EncodeRequest(empty).value(), R"({"headers":{},"params":{}})");

  Request bad;
  // 0xFF cannot occur in UTF-8. Encoding puts the three bytes of U+FFFD in its place and still
  // succeeds.
  bad.AddParam("msgs", "ok\xff");
  EXPECT_EQ(EncodeRequest(bad).value(), "{\"headers\":{},\"params\":{\"msgs\":\"ok\xEF\xBF\xBD\"}}");
}

TEST(DecodeRequestTest, Table) {
  struct Case {
    const char* name;
    std::string body;
    Strings headers, params;
    std::string error;  // A part of the error text; empty when decoding succeeds.
  };
  // Rows with an error text leave both maps empty, because a failed decode has no request to
  // compare.
  const std::vector<Case> cases = {
      {"both members",
       R"({"headers":{"rid":"r1"},"params":{"cmd":"stop","name":"logstash"}})",
       {{"rid", "r1"}},
       {{"cmd", "stop"}, {"name", "logstash"}},
       ""},
      {"names in any case, other members ignored",
       R"({"HEADERS":{"a":"1"},"Params":{"b":"2"},"x":[1]})",
       {{"a", "1"}},
       {{"b", "2"}},
       ""},
      {"null and missing members are empty", R"({"params":null})", {}, {}, ""},
      {"case variants merge", R"({"params":{"a":"1"},"PARAMS":{"b":"2"}})", {}, {{"a", "1"}, {"b", "2"}}, ""},
      {"number param",
       R"({"params":{"cmd":"stop","size":3}})",
       {},
       {},
       "params member \"size\" is not a string"},
      {"null param", R"({"params":{"cmd":null}})", {}, {}, "params member \"cmd\" is not a string"},
      {"object header", R"({"headers":{"a":{}}})", {}, {}, "headers member \"a\" is not a string"},
      {"params an array", R"({"params":["a"]})", {}, {}, "member \"params\" is not an object"},
      {"not JSON", "stop logstash", {}, {}, "decode request: not JSON"},
      {"empty body", "", {}, {}, "not JSON"},
      {"trailing garbage", R"({"params":{}} x)", {}, {}, "not JSON"},
      {"not an object", R"(["headers"])", {}, {}, "not a JSON object"},
      {"null document", "null", {}, {}, "not a JSON object"},
      {"invalid UTF-8 reads as U+FFFD", "{\"params\":{\"a\":\"x\xffy\"}}", {}, {{"a", "x\xEF\xBF\xBDy"}}, ""},
      {"deep nesting", std::string(100000, '['), {}, {}, "nested deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::Result<Request> r = DecodeRequest(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Contains(c.error)) << r.error().text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Headers, c.headers);
    EXPECT_EQ(r->Params, c.params);
  }
}

TEST(RepairUtf8Test, EachMaximalIllFormedSubpartBecomesOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::optional<std::string> want;  // Nothing: well-formed already.
  };
  // ED A0 80 shows the counting: A0 may not follow ED, so ED is one subpart and A0 and 80 are one
  // each, three replacements in all. F0 9F 98 is a correct beginning that just stops, so it gives
  // one. Literals are split after an escape where the next letter, such as b, would be read as
  // another hex digit.
  const Case cases[] = {
      {"plain ascii", std::nullopt},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", std::nullopt},  // 2, 3 and 4 bytes.
      {"", std::nullopt},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xC0\xAF", R + R},  // Overlong lead bytes are never valid.
      {"\xE2\x82", R},      // A cut sequence is one subpart.
      {"\xE2\x82"
       "A",
       R + "A"},                            // The byte that breaks it is kept.
      {"\xED\xA0\x80", R + R + R},          // A surrogate: ED allows only 80..9F next.
      {"\xF4\x90\x80\x80", R + R + R + R},  // Beyond U+10FFFF.
      {"\xF0\x9F\x98", R},
      {"\x80\x80", R + R},  // Lone continuation bytes.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(internal::RepairUtf8(c.in), c.want);
  }
}

TEST(DecodeRequestTest, RoundTrip) {
  meta::Meta info;
  fill(info);
  info.SetCid("c");
  Request r = NewRequest(info);
  // The gpu value is itself JSON text carried as a string, so its quotes must survive escaping.
  // The key that starts with byte 01 checks the same for a control character.
  r.AddParam("gpu", R"([{"name":"x"}])").AddParam("\x01key", "tab\tand \\ slash /");
  auto back = DecodeRequest(EncodeRequest(r).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Headers, r.Headers);
  EXPECT_EQ(back->Params, r.Params);
}

}  // namespace
}  // namespace ozmo::transport
