/*
 * Checks how requests and answers turn into JSON and back, and the helpers underneath: the id
 * check, text members, timestamps and the parser's depth limit. Most tests walk a table of cases
 * and print the case's label or text when one fails. The record tables parse a text, hand it to
 * the reader, and compare what the matching writer makes of the result, so a wrong default in
 * either direction shows. The two tests on key order compare the final text instead, because
 * comparing JSON values would hide the order of members.
 */
#include "agents/mailbox/records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "agents/mailbox/json_text.h"
#include "agents/mailbox/record_text.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

using nlohmann::json;

// A valid id of 32 characters that uses each lower-case hex digit twice. It must hold no "$",
// since the request cases put it in place of that sign.
constexpr const char* kId = "0123456789abcdef0123456789abcdef";

// The outer object counts as the first level, so nested_arrays(3) gives {"a":[[]]}. `levels` must
// be at least 1: a smaller value would turn into a huge string length.
std::string nested_arrays(int levels) {
  return "{\"a\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// The space, the "g" and the path cases are all exactly 32 characters long, so only a check of
// each character can refuse them. The two cases built from kId have 31 and 33 characters and test
// the length alone.
TEST(RequestId, AcceptsOnlyThirtyTwoLowerCaseHexDigits) {
  struct Case {
    std::string text;
    bool is_id;
  } cases[] = {
      {kId, true},
      {"ffffffffffffffffffffffffffffffff", true},
      {"0123456789ABCDEF0123456789ABCDEF", false},
      {std::string(kId).substr(1), false},
      {std::string(kId) + "0", false},
      {"0123456789abcdef 123456789abcdef", false},
      {"0123456789abcdefg123456789abcdef", false},
      {"../../../../../../../../etc/pass", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_request_id(c.text), c.is_id) << c.text;
}

// Each case is one request file; an accepted one is compared in its written form with the
// defaults for kId and tool "t" merged with `expected`.
TEST(RequestFromJson, AcceptsOrRefusesWholeRecords) {
  // The caller is written with its five members even when the request names none, so they are
  // spelled out here.
  const json defaults = {
      {"arguments", json::object()},
      {"caller",
       {{"isSignerVerified", false},
        {"path", ""},
        {"signer", ""},
        {"signingId", ""},
        {"teamId", ""}}},
      {"clientName", ""},
      {"clientVersion", ""},
      {"id", kId},
      {"key", ""},
      {"sentAt", ""},
      {"tool", "t"},
  };
  // In `text`, "$" stands for kId. The integer beyond 64 bits is 2^64, one more than the largest
  // unsigned value; the JSON library reads it as a floating-point number, so it arrives in the
  // same form as 5.0 and 1e2.
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> expected;  // merged into the defaults; nothing: refused
  } cases[] = {
      {"minimal", R"({"id":"$","tool":"t"})", "{}"},
      {"not an object", R"(["$","t"])", std::nullopt},
      {"missing id", R"({"tool":"t"})", std::nullopt},
      {"upper-case id", R"({"id":"0123456789ABCDEF0123456789ABCDEF","tool":"t"})", std::nullopt},
      {"id is a number", R"({"id":1,"tool":"t"})", std::nullopt},
      {"empty tool", R"({"id":"$","tool":""})", std::nullopt},
      {"tool is not a string", R"({"id":"$","tool":true})", std::nullopt},
      {"empty key accepted", R"({"id":"$","tool":"t","key":""})", "{}"},
      {"all fields",
       R"({"id":"$","tool":"t","key":"k","clientName":"n","clientVersion":"v",)"
       R"("sentAt":"2024-05-01T09:30:00Z","caller":{"path":"/p","signer":"s","teamId":"T",)"
       R"("signingId":"i","isSignerVerified":true}})",
       R"({"key":"k","clientName":"n","clientVersion":"v","sentAt":"2024-05-01T09:30:00Z",)"
       R"("caller":{"path":"/p","signer":"s","teamId":"T","signingId":"i",)"
       R"("isSignerVerified":true}})"},
      {"flat arguments",
       R"({"id":"$","tool":"t","arguments":{"n":5,"m":-5,"s":"x","b":true,"z":null}})",
       R"({"arguments":{"n":5,"m":-5,"s":"x","b":true,"z":null}})"},
      {"float argument", R"({"id":"$","tool":"t","arguments":{"n":5.0}})", std::nullopt},
      {"exponent argument", R"({"id":"$","tool":"t","arguments":{"n":1e2}})", std::nullopt},
      {"integer beyond 64 bits", R"({"id":"$","tool":"t","arguments":{"n":18446744073709551616}})",
       std::nullopt},
      {"array argument", R"({"id":"$","tool":"t","arguments":{"a":[]}})", std::nullopt},
      {"object argument", R"({"id":"$","tool":"t","arguments":{"o":{}}})", std::nullopt},
      {"arguments an array", R"({"id":"$","tool":"t","arguments":[]})", std::nullopt},
      {"arguments null", R"({"id":"$","tool":"t","arguments":null})", std::nullopt},
      {"caller a string", R"({"id":"$","tool":"t","caller":"me"})", "{}"},
      {"caller an array", R"({"id":"$","tool":"t","caller":[1]})", "{}"},
      {"verified as text",
       R"({"id":"$","tool":"t","caller":{"path":"/p","isSignerVerified":"true"}})",
       R"({"caller":{"path":"/p"}})"},
      {"verified as 1", R"({"id":"$","tool":"t","caller":{"isSignerVerified":1}})", "{}"},
      {"texts of other kinds read empty",
       R"({"id":"$","tool":"t","key":7,"clientName":null,"sentAt":false})", "{}"},
      {"sentAt not judged here", R"({"id":"$","tool":"t","sentAt":"yesterday"})",
       R"({"sentAt":"yesterday"})"},
      {"unknown members dropped",
       R"({"id":"$","tool":"t","extra":1,"caller":{"extra":2,"signer":"s"}})",
       R"({"caller":{"signer":"s"}})"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    // Ends because the id put in contains no "$" itself. A case that needs a real "$" in its text
    // would be changed by this loop.
    for (std::size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, kId);
    // json::parse throws on malformed text, so every case has to be valid JSON; a refusal here is
    // always about the record's content.
    const std::optional<AiAppRequest> request = request_from_json(json::parse(text));
    if (!c.expected) {
      EXPECT_FALSE(request) << c.label;
      continue;
    }
    // An empty optional must not be dereferenced below, so a wrong refusal ends the whole test and
    // the later cases do not run.
    ASSERT_TRUE(request) << c.label;
    json expected = defaults;
    // Merging inside objects lets {"caller":{"signer":"s"}} change the signer and keep the other
    // four caller members. A plain update would replace the whole caller and the comparison would
    // fail.
    expected.update(json::parse(*c.expected), /*merge_objects=*/true);
    EXPECT_EQ(request_to_json(*request), expected) << c.label;
  }
}

TEST(RequestToJson, WritesAllMembersInKeyOrder) {
  AiAppRequest request;
  request.id = kId;
  request.key = "k";
  request.tool = "pause_agent";
  request.arguments = {{"agentId", "a1"}, {"count", 2}};
  request.client_name = "Client é";
  request.client_version = "1.0";
  // Filled by position: the third value comes out as teamId and the fourth as signingId.
  // Reordering the struct's fields would swap them without a compile error, as they are all texts.
  request.caller = {"/Applications/App", "Signer", "TEAM", "com.example.app", true};
  request.sent_at = "2024-05-01T09:30:00Z";
  EXPECT_EQ(json_text(request_to_json(request)),
            R"({"arguments":{"agentId":"a1","count":2},"caller":{"isSignerVerified":true,)"
            R"("path":"/Applications/App","signer":"Signer","signingId":"com.example.app",)"
            R"("teamId":"TEAM"},"clientName":"Client é","clientVersion":"1.0",)"
            R"("id":"0123456789abcdef0123456789abcdef","key":"k",)"
            R"("sentAt":"2024-05-01T09:30:00Z","tool":"pause_agent"})");

  EXPECT_EQ(request_from_json(request_to_json(request)), request);
}

// The reader refuses a request whose arguments are null or an array, so writing those through
// unchanged would produce a record that cannot be read back. The id and tool stay empty here: the
// writer does not check them, only the reader does.
TEST(RequestToJson, WritesAnEmptyObjectForArgumentsThatAreNotAnObject) {
  for (const json& arguments : {json(nullptr), json::array({1}), json("x")}) {
    AiAppRequest request;
    request.arguments = arguments;
    EXPECT_EQ(request_to_json(request)["arguments"], json::object()) << arguments;
  }
}

TEST(AnswerFromJson, AcceptsOrRefusesWholeRecords) {
  // Carries its own quotation marks so that it can be pasted between the raw strings as a complete
  // JSON value.
  const std::string id = std::string("\"") + kId + "\"";
  struct Case {
    const char* label;
    std::string text;
    std::optional<std::string> expected;  // the written form; nothing: refused
  } cases[] = {
      {"full", R"({"requestId":)" + id + R"(,"isRefused":true,"text":"no","data":{"a":1}})",
       R"({"requestId":)" + id + R"(,"isRefused":true,"text":"no","data":{"a":1}})"},
      {"no data reads null", R"({"requestId":)" + id + "}",
       R"({"requestId":)" + id + R"(,"isRefused":false,"text":"","data":null})"},
      {"array data kept", R"({"requestId":)" + id + R"(,"data":[1,2.5,"x"]})",
       R"({"requestId":)" + id + R"(,"isRefused":false,"text":"","data":[1,2.5,"x"]})"},
      {"odd kinds read as defaults",
       R"({"requestId":)" + id + R"(,"isRefused":"true","text":5,"extra":1})",
       R"({"requestId":)" + id + R"(,"isRefused":false,"text":"","data":null})"},
      {"bad request id", R"({"requestId":"abc","text":"x"})", std::nullopt},
      {"missing request id", R"({"text":"x"})", std::nullopt},
      {"not an object", R"("x")", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<AiAppAnswer> answer = answer_from_json(json::parse(c.text));
    if (!c.expected) {
      EXPECT_FALSE(answer) << c.label;
      continue;
    }
    ASSERT_TRUE(answer) << c.label;
    // Both sides are parsed values, so the expected texts may list members in any order. Unlike
    // request arguments, an answer's data may hold arrays and fractions such as 2.5.
    EXPECT_EQ(answer_to_json(*answer), json::parse(*c.expected)) << c.label;
  }
}

// Refusal and data are left unset, so this also pins their defaults, false and null.
TEST(AnswerToJson, WritesAllMembersInKeyOrder) {
  AiAppAnswer answer;
  answer.request_id = kId;
  answer.text = "done";
  EXPECT_EQ(json_text(answer_to_json(answer)),
            R"({"data":null,"isRefused":false,"requestId":"0123456789abcdef0123456789abcdef",)"
            R"("text":"done"})");
}

// A value that is not an object gives empty text too, even an array or a string that contains the
// very name asked for.
TEST(TextOf, GivesTheStringMemberOrEmptyText) {
  const json object = {{"s", "x"}, {"n", 1}, {"z", nullptr}};
  EXPECT_EQ(text_of(object, "s"), "x");
  EXPECT_EQ(text_of(object, "n"), "");
  EXPECT_EQ(text_of(object, "z"), "");
  EXPECT_EQ(text_of(object, "missing"), "");
  EXPECT_EQ(text_of(json::array({"s"}), "s"), "");
  EXPECT_EQ(text_of(json("s"), "s"), "");
}

// Days are only checked against 1 to 31, not against the month: 30 February 2024 passes and lands
// one second after 29 February 23:59:59, while 32 May is refused.
TEST(Timestamps, ConvertBetweenTextAndSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-05-01T09:30:00Z", 1714555800},
      {"2024-02-29T23:59:59Z", 1709251199},
      {"2024-02-30T00:00:00Z", 1709251200},  // the day carries over into March
      {"1969-12-31T23:59:58Z", -2},
      {"1969-12-31T23:59:59Z", std::nullopt},  // -1 is the conversion's failure value
      {"2024-05-01T09:30:00", std::nullopt},
      {"2024-05-01T09:30:00.000Z", std::nullopt},
      {"2024-05-01t09:30:00z", std::nullopt},
      {"2024-05-01t09:30:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-05-32T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024/05/01T09:30:00Z", std::nullopt},
      {"2024-05-01T09:3x:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(seconds_of(c.text), c.seconds) << c.text;

  // -1 is left out because its text cannot be read back. The largest value is the last second of
  // the year 9999, where the year still fits four digits and the text keeps its 20 characters.
  for (std::int64_t seconds :
       {std::int64_t{0}, std::int64_t{1714555800}, std::int64_t{-2}, std::int64_t{253402300799}}) {
    const std::string text = timestamp_of(seconds);
    EXPECT_EQ(text.size(), 20u) << text;
    EXPECT_EQ(seconds_of(text), seconds) << text;
  }
  // A round trip alone would also pass if both directions shared the same error, so one exact text
  // is fixed as well.
  EXPECT_EQ(timestamp_of(1714555800), "2024-05-01T09:30:00Z");
}

// The limit counts the object itself: nested_arrays(16) is one object around 15 arrays and is
// taken, one more array is refused. The byte 0xff can never occur in valid UTF-8.
TEST(ParsedObject, TakesOneObjectNestedAtMostSixteenLevels) {
  struct Case {
    const char* label;
    std::string text;
    bool accepted;
  } cases[] = {
      {"object", R"({"a":1})", true},
      {"white space around", " \n{\"a\":1}\t ", true},
      {"16 levels", nested_arrays(16), true},
      {"17 levels", nested_arrays(17), false},
      {"trailing text", R"({"a":1}x)", false},
      {"two values", R"({"a":1}{})", false},
      {"comment", R"({"a":1 /* c */})", false},
      {"array", "[]", false},
      {"string", R"("x")", false},
      {"empty", "", false},
      {"invalid UTF-8", "{\"a\":\"\xff\"}", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed_object(c.text).has_value(), c.accepted) << c.label;
}

}  // namespace
}  // namespace lanternfold::agents
