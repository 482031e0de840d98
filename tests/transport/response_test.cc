/*
 * Pins the response record: the table of named codes, the JSON text written for a response and the
 * reading of a response body. Encoding is compared byte for byte, with the members in a fixed
 * order. Decoding is lenient about letter case and about missing or null members, but strict about
 * types. A failed decode yields an error and no record, so the decode table compares either a part
 * of the error text or the four members.
 */
#include "transport/response.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ozmo::transport {
namespace {

TEST(CodeTableTest, RowsAndLookups) {
  // Code(name) can be evaluated at compile time, so changing one of these rows stops the build
  // instead of failing a test run.
  static_assert(Code("OK").Code == 200);
  static_assert(Code("HandlerClosed").Code == 501 && Code("HandlerClosed").Msg == "handler closed");
  static_assert(Code("ServiceSwitchError").Code == 517);
  static_assert(Code("JavaAgentCmdError").Msg == "cannot handle the javaagent cmd");
  EXPECT_EQ(FindCode("ParameterEmpty")->Msg, "parameter is empty");
  EXPECT_FALSE(FindCode("ok").has_value());  // Names are exact.

  // Sets drop duplicates, so a row that repeats a name or number adds nothing to that set and the
  // sizes show it. A new row means raising both expected sizes.
  std::set<std::string_view> names;
  std::set<int32_t> numbers;
  for (const CodeRow& row : kCodeTable) {
    names.insert(row.Name);
    numbers.insert(row.Type.Code);
    EXPECT_FALSE(row.Type.Msg.empty()) << row.Name;
  }
  EXPECT_EQ(names.size(), 22u);
  EXPECT_EQ(numbers.size(), 22u);
}

TEST(EncodeResponseTest, AllFourMembersInOrder) {
  struct Case {
    const char* name;
    Response response;
    std::string want;
  };
  // Code, Success, Error, Result is a fixed order, not a sorted one, which would put Success last.
  // Inside a Result object the keys are sorted, so z and a come out as a, z.
  const std::vector<Case> cases = {
      {"success with text",
       {Code("OK").Code, true, "", "success"},
       R"({"Code":200,"Success":true,"Error":"","Result":"success"})"},
      {"no payload",
       {Code("HandlerClosed").Code, false, std::string(Code("HandlerClosed").Msg), nullptr},
       R"({"Code":501,"Success":false,"Error":"handler closed","Result":null})"},
      {"default record", {}, R"({"Code":0,"Success":false,"Error":"","Result":null})"},
      {"map payload sorted, error escaped",
       {517, false, "bad \"name\"\n", nlohmann::json{{"z", "1"}, {"a", "2"}}},
       R"({"Code":517,"Success":false,"Error":"bad \"name\"\n","Result":{"a":"2","z":"1"}})"},
      {"invalid UTF-8 replaced",
       {-1, false, "x\xff", nullptr},
       "{\"Code\":-1,\"Success\":false,\"Error\":\"x\xEF\xBF\xBD\",\"Result\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = EncodeResponse(c.response);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.want);
  }
}

TEST(DecodeResponseTest, Table) {
  struct Case {
    const char* name;
    std::string body;
    int32_t code;
    bool success;
    std::string error_member;
    nlohmann::json result;
    std::string error;  // A part of the decode error; empty when decoding succeeds.
  };
  // Absent or null members keep their zero values, which is why a body without Success counts as a
  // failure even with Code 200. Code must fit int32_t, whose largest value is 2147483647, so
  // 2147483648 is refused rather than wrapped. The 200 nested arrays go past the limit of 100
  // levels. In rows that expect an error, the other expected values are fillers and are not
  // compared.
  const std::vector<Case> cases = {
      {"server answer in lower case",
       R"({"code":200,"success":true,"error":"","result":{"cid":"c-1"}})",
       200,
       true,
       "",
       {{"cid", "c-1"}},
       ""},
      {"no Success member is a failure", R"({"Code":200,"Result":"x"})", 200, false, "", "x", ""},
      {"empty object keeps zero values", "{}", 0, false, "", nullptr, ""},
      {"null members keep zero values", R"({"Code":null,"Success":null,"Error":null,"Result":null})", 0,
       false, "", nullptr, ""},
      {"other members ignored, mixed case",
       R"({"CODE":513,"sUcCeSs":false,"ERROR":"decode error","extra":{}})", 513, false, "decode error",
       nullptr, ""},
      {"numbers in Result become doubles",
       R"({"Success":true,"Result":[1,-2,3.5,{"n":18446744073709551615}]})", 0, true, "",
       nlohmann::json::array({1.0, -2.0, 3.5, {{"n", 18446744073709551615.0}}}), ""},
      {"int32 bounds", R"({"Code":-2147483648})", INT32_MIN, false, "", nullptr, ""},
      {"later case variant wins", R"({"Success":false,"success":true})", 0, true, "", nullptr, ""},
      {"Code a string", R"({"Code":"200","Success":true})", 0, false, "", nullptr,
       "member \"Code\" is not a 32-bit integer: string"},
      {"Code a fraction", R"({"Code":200.5})", 0, false, "", nullptr, "is not a 32-bit integer: 200.5"},
      {"Code beyond 32 bits", R"({"Code":2147483648})", 0, false, "", nullptr, "is not a 32-bit integer"},
      {"Success a string", R"({"Success":"true"})", 0, false, "", nullptr,
       "member \"Success\" is not a boolean"},
      {"Error an object", R"({"Error":{"text":"x"}})", 0, false, "", nullptr,
       "member \"Error\" is not a string"},
      {"invalid UTF-8 in Error and Result reads as U+FFFD",
       "{\"Success\":false,\"Error\":\"disk \xff full\",\"Result\":{\"k\xC3\":\"v\xE2\x82\"}}",
       0,
       false,
       "disk \xEF\xBF\xBD full",
       {{"k\xEF\xBF\xBD", "v\xEF\xBF\xBD"}},
       ""},
      {"not JSON", "<html>502 Bad Gateway</html>", 0, false, "", nullptr, "decode response: not JSON"},
      {"empty body", "", 0, false, "", nullptr, "not JSON"},
      {"array document", "[]", 0, false, "", nullptr, "not a JSON object"},
      {"deep Result", R"({"Result":)" + std::string(200, '[') + std::string(200, ']') + "}", 0, false, "",
       nullptr, "nested deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tools::Result<Response> r = DecodeResponse(c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Contains(c.error)) << r.error().text();
      // After a failure r holds no Response, so the member checks below must not run.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Code, c.code);
    EXPECT_EQ(r->Success, c.success);
    EXPECT_EQ(r->Error, c.error_member);
    EXPECT_EQ(r->Result, c.result) << r->Result.dump();
  }
}

TEST(DecodeResponseTest, RoundTrip) {
  // nlohmann::json turns a braced list of pairs that each start with a string into an object, so
  // Result gets the members version and list. The inner list starts with a number and becomes an
  // array.
  Response r{Code("OK").Code, true, "", {{"version", "1.5.0"}, {"list", {1.5, "a", nullptr, true}}}};
  auto back = DecodeResponse(EncodeResponse(r).value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Code, 200);
  EXPECT_TRUE(back->Success);
  EXPECT_EQ(back->Result, r.Result);
}

}  // namespace
}  // namespace ozmo::transport
