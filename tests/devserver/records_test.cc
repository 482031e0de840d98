/*
 * Checks the functions that turn agent traffic into values and back: request and response bodies,
 * the log lines packed inside a request, the JSON lines written out, and the ids and addresses
 * derived from a host. The readers return a result that tests false when they refuse, so it is
 * asserted before use. Where a fast path stands in for the general JSON code, the tests compare
 * the two, so that the fast one cannot drift away from it. The tests share no state and can run in
 * any order.
 */
#include "devserver/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>

namespace ozmo::devserver {
namespace {

using ::testing::HasSubstr;

TEST(ParseRequest, ReadsHeadersAndParamsInAnyCase) {
  struct Case {
    std::string body;
    StringMap headers;
    StringMap params;
  };
  // Only the names "headers" and "params" are matched in any letter case; keys inside them keep
  // theirs, so "FR" stays "FR". A part that is absent or null reads as an empty map, and other
  // members are ignored. The value of "msgs" is JSON text within a string and stays text here;
  // ParseMsgs unpacks it.
  const std::vector<Case> cases = {
      {R"({"headers":{"FR":"C","cid":"x"},"params":{"cmd":"stop"}})",
       {{"FR", "C"}, {"cid", "x"}},
       {{"cmd", "stop"}}},
      {R"({"Headers":{"a":"1"},"PARAMS":{"b":"2"},"other":[1]})", {{"a", "1"}}, {{"b", "2"}}},
      {R"({})", {}, {}},
      {R"({"params":null})", {}, {}},
      {R"({"params":{"msgs":"[\"a\",\"b\"]"}})", {}, {{"msgs", R"(["a","b"])"}}},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().text();
    EXPECT_EQ(r->headers, c.headers) << c.body;
    EXPECT_EQ(r->params, c.params) << c.body;
  }
}

TEST(ParseRequest, RefusesWhatIsNotAnObjectOfStrings) {
  // Values are not converted: the number 1 is refused rather than read as "1". The byte 0xff
  // cannot occur in UTF-8, so the third body counts as not JSON although its brackets and quotes
  // match.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not JSON"},
      {"garbage", "not JSON"},
      {"{\"params\":{\"a\":\"\xff\"}}", "not JSON"},
      {"[]", "not a JSON object but array"},
      {R"({"params":{"n":1}})", "\"params\" member \"n\" is not a string but number"},
      {R"({"headers":["a"]})", "\"headers\" is not an object but array"},
      {R"({"params":{"nested":{"a":"b"}}})", "is not a string but object"},
  };
  for (const auto& [body, error] : cases) {
    auto r = ParseRequest(body);
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error().text(), HasSubstr(error)) << body;
  }
}

TEST(ResponseJson, WritesAllFourMembersInOrder) {
  // Compared as text because the order is the point. nlohmann::json sorts its keys, so a plain
  // dump would give Code, Error, Result, Success.
  EXPECT_EQ(ResponseJson(200, true, "", nlohmann::json{{"cid", "dev-1"}}),
            R"({"Code":200,"Success":true,"Error":"","Result":{"cid":"dev-1"}})");
  EXPECT_EQ(ResponseJson(513, false, "bad \"x\"", nullptr),
            R"({"Code":513,"Success":false,"Error":"bad \"x\"","Result":null})");
  EXPECT_EQ(ResponseJson(200, true, "", "success"),
            R"({"Code":200,"Success":true,"Error":"","Result":"success"})");
}

TEST(ServerRequestJson, CarriesTheRidAndParams) {
  // The params come out sorted by key, cmd before name, though they are given the other way round.
  // An empty map is written as {} and not as null.
  EXPECT_EQ(ServerRequestJson({{"name", "logstash"}, {"cmd", "stop"}}, "r-1"),
            R"({"headers":{"rid":"r-1"},"params":{"cmd":"stop","name":"logstash"}})");
  EXPECT_EQ(ServerRequestJson({}, "r-2"), R"({"headers":{"rid":"r-2"},"params":{}})");
}

TEST(ParseResponse, ReadsMembersInAnyCaseAndKeepsZeroValues) {
  auto lower =
      ParseResponse(R"({"code":517,"success":false,"error":"can not find the service","result":null})");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->code, 517);
  EXPECT_FALSE(lower->success);
  EXPECT_EQ(lower->error, "can not find the service");

  auto missing = ParseResponse(R"({"Code":200.0,"Result":{"cid":"x"}})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->code, 200);
  EXPECT_FALSE(missing->success) << "no Success member reads as a failure";
  EXPECT_EQ(missing->result["cid"], "x");

  // The code must be a whole number that fits: 200.0 above passes, 2.5 has a fraction, and 1e300
  // is far outside the range of an integer, so it has to be caught before any cast. Strings such
  // as "200" and "true" are not converted.
  for (const char* bad : {"[]", "nope", R"({"Code":"200"})", R"({"Code":1e300})", R"({"Code":2.5})",
                          R"({"Success":"true"})", R"({"Error":5})"}) {
    EXPECT_FALSE(ParseResponse(bad)) << bad;
  }
}

TEST(ParseMsgs, TakesAnArrayOfStrings) {
  auto lines = ParseMsgs(R"(["a b","\u003ctag\u003e","\ud83d\ude00"])");
  ASSERT_TRUE(lines);
  EXPECT_THAT(*lines, ::testing::ElementsAre("a b", "<tag>", "\xf0\x9f\x98\x80"));
  EXPECT_TRUE(ParseMsgs("[]")->empty());
  // A single element that is not a string refuses the whole list, so no push is taken in part. An
  // empty text is refused, unlike the empty array.
  for (const char* bad : {"", "x", "{}", R"(["a",1])", R"([["a"]])"}) EXPECT_FALSE(ParseMsgs(bad)) << bad;
}

// Log pushes are read by a quick reader where they have the plain shape; what it reads must be what the
// general JSON parser reads, and what it refuses must be refused or read the same way by the parser.
TEST(ParseMsgs, QuickReaderAgreesWithTheJsonParser) {
  const std::vector<std::string> cases = {
      R"( [ "a" , "b" ] )",
      R"(["\/\b\f\n\r\t\"\\"])",
      R"(["\u00e9\u20AC\ud83d\ude00\u0000"])",
      "[\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"]",
      R"(["\ud800"])",
      R"(["\udc00"])",
      R"(["\ud800\u0041"])",
      R"(["\u12G4"])",
      "[\"\xff\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]",
      "[\"a\x01\"]",
      R"(["\x"])",
      R"(["a",])",
      R"(["a"] x)",
      R"(["abc)",
      R"(["a","b")",
  };
  for (const auto& text : cases) {
    // The general parser supplies the expected answer at run time. An exception, for bad syntax or
    // a wrong type, leaves it empty and so means "refuse"; a new row needs nothing but its text.
    std::optional<std::vector<std::string>> expected;
    try {
      expected = nlohmann::json::parse(text).get<std::vector<std::string>>();
    } catch (const std::exception&) {
    }
    auto lines = ParseMsgs(text);
    ASSERT_EQ(lines.has_value(), expected.has_value()) << text;
    if (expected) {
      EXPECT_EQ(*lines, *expected) << text;
    }
  }
}

TEST(ParseRequest, QuickReaderAgreesWithTheJsonParser) {
  struct Case {
    std::string body;
    StringMap headers;
    StringMap params;
  };
  // With a repeated key the last value wins. With a repeated "params" the second object replaces
  // the first as a whole: "a" is gone, and the two are not merged.
  const std::vector<Case> cases = {
      {" { \"headers\" : { \"a\" : \"1\" } ,\n\"params\" : {\"b\":\"\\u0041\\\"\"} } ",
       {{"a", "1"}},
       {{"b", "A\""}}},
      // Repeated names are the general parser's to settle.
      {R"({"params":{"k":"1","k":"2"}})", {}, {{"k", "2"}}},
      {R"({"params":{"a":"1"},"params":{"b":"2"}})", {}, {{"b", "2"}}},
      {R"({"headers":{},"params":{"n":"1"},"other":{"x":1}})", {}, {{"n", "1"}}},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.body);
    ASSERT_TRUE(r) << c.body << ": " << r.error().text();
    EXPECT_EQ(r->headers, c.headers) << c.body;
    EXPECT_EQ(r->params, c.params) << c.body;
  }
  EXPECT_FALSE(ParseRequest("{\"params\":{\"a\":\"x\ty\"}}")) << "a raw tab inside a string";
}

// The request record with its params spliced in is the line DumpLine writes for the whole record.
TEST(DumpLineWith, WritesWhatDumpLineWrites) {
  std::string controls;
  // Covers all 32 control characters, which JSON must escape. They are added one by one because
  // the first is a zero byte, which would end a string literal.
  for (int c = 0; c < 0x20; ++c) controls.push_back(static_cast<char>(c));
  const std::vector<StringMap> params = {
      {},
      {{"msgs", R"(["a\"b","c\\d","\u003c"])"}, {"size", "3"}},
      {{"k", controls + "\x7f\"\\/"}, {"\xc3\xa9", "\xe2\x82\xac\xf0\x9f\x98\x80"}},
      {{"bad", "a\xff"}, {"ok", "b"}},  // Not UTF-8: repaired as DumpLine repairs it.
  };
  // The records differ in where "params" falls among the sorted keys: between "headers" and "seq",
  // after "a", before "z", and alone in an empty object, where no comma may be written.
  const nlohmann::json records[] = {
      {{"cid", "c"}, {"headers", {{"did", "d"}}}, {"seq", 1}, {"summary", "s"}},
      {{"a", 1}},
      {{"z", 1}},
      nlohmann::json::object(),
  };
  for (const auto& record : records) {
    for (const auto& p : params) {
      nlohmann::json whole = record;
      whole["params"] = p;
      EXPECT_EQ(DumpLineWith(record, "params", p), DumpLine(whole)) << DumpLine(whole);
    }
  }
}

TEST(CidFor, StaysTheSameForOneHostAndDiffersBetweenHosts) {
  // Pinned: a server of a later build must give a running agent the cid it had.
  EXPECT_EQ(CidFor("vpc-a", "10.0.0.5"), CidFor("vpc-a", "10.0.0.5"));
  EXPECT_THAT(CidFor("vpc-a", "10.0.0.5"), ::testing::MatchesRegex("dev-[0-9a-f]{16}"));
  EXPECT_EQ(CidFor("", ""), "dev-af63bd4c8601b7df");
  EXPECT_NE(CidFor("vpc-a", "10.0.0.5"), CidFor("vpc-a", "10.0.0.6"));
  // Without a mark between the parts both calls would hash "abc" and two hosts would share one
  // cid.
  EXPECT_NE(CidFor("ab", "c"), CidFor("a", "bc")) << "the parts are kept apart";
}

TEST(DottedIp, ReadsTheLow32Bits) {
  // 167772161 is 10 * 2^24 + 1, so the highest of the four bytes is written first. In the last row
  // bit 32 is set as well; it is dropped, and the remaining 0xffffffff gives 255.255.255.255.
  EXPECT_EQ(DottedIp(167772161), "10.0.0.1");
  EXPECT_EQ(DottedIp(0), "0.0.0.0");
  EXPECT_EQ(DottedIp(0x1ffffffffull), "255.255.255.255");
}

TEST(DumpLine, ReplacesBytesThatAreNotUtf8) {
  // The stray byte becomes U+FFFD, ef bf bd in UTF-8. The library's dump throws on such bytes by
  // default, and then one bad byte would cost the whole line.
  EXPECT_EQ(DumpLine(nlohmann::json("a\xff")), "\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace ozmo::devserver
