/*
 * Drives an McpSession through raw lines (handle_line), parsed messages (handle) and tool calls by
 * name (tool_result), and compares the replies with exact expected values. Where it matters
 * whether a call got past the session's own checks, a recording handler stands in for the
 * workspace and the test looks at what it recorded. State carries from one message to the next: an
 * initialize request fills the client record that later handshake-era calls pass to the handler. A
 * request with a protocol version in its _meta brings its own client description instead and
 * leaves that record alone. The order of calls inside a test is therefore part of what it checks.
 */
#include "agents/session/mcp_session.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/catalogue/tool_catalogue.h"
#include "tests/support/kit.h"

namespace lanternfold::agents {
namespace {

using nlohmann::json;

// Expected replies are compared byte for byte. Their members stand in alphabetical order without
// spaces because nlohmann::json keeps object keys sorted and dumps compactly by default. The id is
// null here since a line that does not parse yields no id to echo.
constexpr const char* kParseError =
    R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
// Used for any line that parses but whose top-level value is not an object, including an array
// holding one valid request: a batch gets this single refusal, not one reply per element.
constexpr const char* kNotObject =
    R"({"error":{"code":-32600,"message":"A message must be one JSON-RPC object."},"id":null,"jsonrpc":"2.0"})";
// A refused id is not echoed; null takes its place. The method is checked first, though: a message
// with an object as its id and no method is told that it needs a method, and that reply does echo
// the odd id.
constexpr const char* kBadId =
    R"({"error":{"code":-32600,"message":"A request id must be a string or an integer."},"id":null,"jsonrpc":"2.0"})";
// The one text a caller sees both when the handler throws and when there is no handler at all, so
// the exception's own message never shows in a reply.
constexpr const char* kUnreachable =
    "Lanternfold could not be reached. Nothing was changed; ask again.";

// Opens the given number of arrays and closes them again: 2 gives "[[]]", one level inside the
// other. The count must be at least 1 to give valid JSON, and a negative one would turn into a
// huge size in the cast.
std::string nested_arrays(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Builds the reply a stub handler gives. The request id is a fixed filler: the expected tool
// results are compared whole and do not contain it, so a session that began to expose it would
// fail those tests.
AiAppAnswer answer(bool is_refused, std::string text, json data) {
  AiAppAnswer result;
  result.request_id = "0123456789abcdef0123456789abcdef";
  result.is_refused = is_refused;
  result.text = std::move(text);
  result.data = std::move(data);
  return result;
}

// Records every call so that tests can tell whether, and with what, the handler was reached.
struct RecordingHandler {
  // Holds copies, not references, so a test can inspect a call after the handler has returned and
  // after the session's client record has changed.
  struct Call {
    std::string tool;
    json arguments;
    McpClient client;
  };
  // In order of arrival. It grows for the recorder's whole life, so a test that counts calls per
  // case has to clear it between cases.
  std::vector<Call> calls;
  // Given to every call. The data is an object, so a successful result carries it as
  // structuredContent {"n":1}.
  AiAppAnswer reply = answer(false, "done", {{"n", 1}});

  // The returned function keeps a pointer to this recorder, so the recorder must stay in place and
  // outlive the session. The tests declare it before the session, which makes it the later of the
  // two to be destroyed.
  ToolHandler handler() {
    return [this](const std::string& tool, const json& arguments, const McpClient& client,
                  const CallInput&) {
      calls.push_back({tool, arguments, client});
      return reply;
    };
  }
};

// One session takes all the lines in turn, so the cases also show that a line that fails to parse
// or is refused does not stop the next one from being answered.
TEST(McpSessionTest, LinesInExactLinesOut) {
  struct Case {
    std::string line;
    // No value means that nothing at all is written for the line, as for blank lines and for
    // messages without an id. That differs from an empty reply line.
    std::optional<std::string> reply;
  };
  // One byte short of the 60-byte echo limit. A euro sign (3 bytes) after it would end at byte 62
  // and "é" (2 bytes) at byte 61, so in both cases the whole character is dropped and 59 bytes are
  // echoed.
  const std::string a59(59, 'a');
  // The nesting limit is 512 levels with the outermost value counted. Thus 512 bare arrays parse
  // and fail merely for not being an object, while the same 512 arrays inside a request's params
  // make 513 levels and a parse error. Ids go by their JSON type: 1e2 is read as a floating-point
  // number and refused although its value is whole, while 18446744073709551615 still fits an
  // unsigned 64-bit integer and comes back unchanged.
  const std::vector<Case> cases = {
      // Framing and parsing.
      {"", std::nullopt},
      {" \t\r \r", std::nullopt},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})",
       R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}\r",
       R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {"\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"\f", kParseError},
      {"{} {}", kParseError},
      {R"({"id":1,"method":"ping"} // note)", kParseError},
      {R"({"id":1,"method":)", kParseError},
      {"{\"id\":1,\"method\":\"\xC3\"}", kParseError},
      // The top-level value is the first level.
      {nested_arrays(513), kParseError},
      {nested_arrays(512), kNotObject},
      {R"({"id":1,"method":"ping","params":)" + nested_arrays(512) + "}", kParseError},
      // Envelope validation.
      {R"([{"id":1,"method":"ping"}])", kNotObject},
      {"null", kNotObject},
      {R"("ping")", kNotObject},
      {R"({"id":7})",
       R"({"error":{"code":-32600,"message":"A request needs a method."},"id":7,"jsonrpc":"2.0"})"},
      {R"({"id":{"k":[1]},"result":{}})",
       R"({"error":{"code":-32600,"message":"A request needs a method."},"id":{"k":[1]},"jsonrpc":"2.0"})"},
      {R"({"id":"r","method":5})",
       R"({"error":{"code":-32600,"message":"A request needs a method."},"id":"r","jsonrpc":"2.0"})"},
      {R"({"method":5})", std::nullopt},
      {R"({"result":{}})", std::nullopt},
      {R"({"method":"notifications/initialized"})", std::nullopt},
      {R"({"method":"no/such/method","params":[]})", std::nullopt},
      {R"({"id":1.5,"method":"ping"})", kBadId},
      {R"({"id":1e2,"method":"ping"})", kBadId},
      {R"({"id":true,"method":"ping"})", kBadId},
      {R"({"id":null,"method":"ping"})", kBadId},
      {R"({"id":[1],"method":"ping"})", kBadId},
      {R"({"id":-3,"method":"ping"})", R"({"id":-3,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":18446744073709551615,"method":"ping"})",
       R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"x","method":"ping","jsonrpc":"1.0","params":[1]})",
       R"({"id":"x","jsonrpc":"2.0","result":{}})"},
      // Unknown methods, echoed within 60 bytes and never as broken UTF-8.
      {R"({"id":2,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"Ping"})",
       R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":")" + std::string(100, 'm') + "\"}",
       R"({"error":{"code":-32601,"message":"Method not found: )" + std::string(60, 'm') +
           R"("},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":")" + a59 + "\xE2\x82\xAC\"}",
       R"({"error":{"code":-32601,"message":"Method not found: )" + a59 +
           R"("},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"é/\u0001\t\"\\"})",
       R"({"error":{"code":-32601,"message":"Method not found: é/\u0001\t\"\\"},"id":2,"jsonrpc":"2.0"})"},
      // Tool calls refused before the catalogue tool is run.
      {R"({"id":3,"method":"tools/call","params":["list_matters"]})",
       R"({"error":{"code":-32602,"message":"A tool call needs the tool's name."},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"tools/call","params":{"name":5}})",
       R"({"error":{"code":-32602,"message":"A tool call needs the tool's name."},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"List_Matters"}})",
       R"({"error":{"code":-32602,"message":"Unknown tool: List_Matters"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"tools/call","params":{"name":")" + a59 + "\xC3\xA9\"}}",
       R"({"error":{"code":-32602,"message":"Unknown tool: )" + a59 +
           R"("},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"tools/call","params":{"name":"get_agent","arguments":{}}})",
       R"({"id":3,"jsonrpc":"2.0","result":{"content":[{"text":"Give the agent's id as \"agentId\".","type":"text"}],"isError":true}})"},
      {R"({"id":"t","method":"tools/call","params":{"name":"list_matters"}})",
       R"({"id":"t","jsonrpc":"2.0","result":{"content":[{"text":"done","type":"text"}],"isError":false,"structuredContent":{"n":1}}})"},
  };
  RecordingHandler recorder;
  McpSession session(recorder.handler());
  for (const Case& c : cases) {
    // Cuts the trace to 120 bytes, since the nesting cases are over a thousand bytes long.
    SCOPED_TRACE(c.line.substr(0, 120));
    EXPECT_EQ(session.handle_line(c.line), c.reply);
  }
  // Two calls name a known tool, but get_agent is stopped for its missing agentId. The assertion
  // ends the test on a wrong count, before calls[0] could be read from an empty vector.
  ASSERT_EQ(recorder.calls.size(), 1u) << "only the one well-formed call reaches the handler";
  EXPECT_EQ(recorder.calls[0].tool, "list_matters");
}

TEST(McpSessionTest, ToolsListServesTheCatalogueBeforeAnyInitialize) {
  // An empty handler is enough here: listing the tools does not call it.
  McpSession session{ToolHandler()};
  const std::optional<json> reply =
      session.handle({{"id", 9}, {"method", "tools/list"}, {"params", {{"cursor", "x"}}}});
  ASSERT_TRUE(reply);
  // Compared with mcp_tools() itself, so the test pins that the catalogue is served whole, in one
  // page and whatever the cursor says, but not what the catalogue contains.
  EXPECT_EQ(*reply, json({{"id", 9}, {"jsonrpc", "2.0"}, {"result", {{"tools", mcp_tools()}}}}));
}

TEST(McpSessionTest, InitializeNegotiatesTheRevision) {
  // The three older revisions are agreed to as asked. Everything else falls back to 2025-11-25: an
  // unknown date, a number in place of a string, a missing version, and params that are an array
  // even though it holds a known date.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
      {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
      {{{"protocolVersion", "1999-01-01"}}, "2025-11-25"},
      {{{"protocolVersion", 20250326}}, "2025-11-25"},
      {json::object(), "2025-11-25"},
      {json::array({"2025-03-26"}), "2025-11-25"},
  };
  // The same session is initialised once per case, so an earlier choice must not influence a later
  // one.
  McpSession session{ToolHandler()};
  for (const auto& [params, chosen] : cases) {
    SCOPED_TRACE(params.dump());
    const std::optional<json> reply =
        session.handle({{"id", "i"}, {"method", "initialize"}, {"params", params}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("id"), "i");
    const json& result = reply->at("result");
    EXPECT_EQ(result.at("protocolVersion"), chosen);
    EXPECT_EQ(result.at("capabilities"), json({{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(result.at("serverInfo"),
              json({{"name", "lanternfold"}, {"title", "Lanternfold"}, {"version", "1.0.0"}}));
    // Pins the length in bytes, not the wording. An edit to the instructions that changes their
    // length needs a new number here.
    EXPECT_EQ(result.at("instructions").get<std::string>().size(), 605u);
    // The four members checked above are all there are; a fifth would fail here.
    EXPECT_EQ(result.size(), 4u);
  }
}

TEST(McpSessionTest, InitializeFillsTheClientRecordWithinItsLimits) {
  RecordingHandler recorder;
  McpSession session(recorder.handler());
  // Sends an initialize message with the given clientInfo and no protocolVersion. Without an id
  // the message is a notification, which the first use below relies on.
  auto initialize = [&session](json client_info, bool with_id = true) {
    json message = {{"method", "initialize"}, {"params", {{"clientInfo", std::move(client_info)}}}};
    if (with_id) message["id"] = 1;
    return session.handle(message);
  };

  // An initialize without an id gets no reply and must not fill the record either, so both fields
  // are still empty afterwards.
  EXPECT_FALSE(initialize({{"name", "ignored"}, {"version", "0"}}, /*with_id=*/false));
  EXPECT_EQ(session.client().name, "");
  EXPECT_EQ(session.client().version, "");

  // The limits are 200 bytes for the name and 60 for the version; longer values are cut, not
  // refused.
  initialize({{"name", std::string(300, 'n')}, {"version", std::string(100, 'v')}});
  EXPECT_EQ(session.client().name, std::string(200, 'n'));
  EXPECT_EQ(session.client().version, std::string(60, 'v'));

  // An empty clientInfo, or members of other types, keep what was there.
  initialize(json::object());
  // Each member is taken only if it is a string, so a number or a null does not wipe the stored
  // value.
  initialize({{"name", 5}, {"version", nullptr}});
  EXPECT_EQ(session.client().name, std::string(200, 'n'));
  EXPECT_EQ(session.client().version, std::string(60, 'v'));

  // A cut that would split a character drops the whole character.
  initialize({{"name", std::string(199, 'n') + "é"}, {"version", std::string(58, 'v') + "€"}});
  // 199 bytes plus the 2 of "é" make 201, over 200; 58 plus the 3 of the euro sign make 61, over
  // 60. Both fields end before the split character.
  EXPECT_EQ(session.client().name, std::string(199, 'n'));
  EXPECT_EQ(session.client().version, std::string(58, 'v'));
  initialize({{"name", "Désk"}, {"version", "2.1"}});

  // This call has no _meta, so the handler is given the session's record as the last initialize
  // left it.
  session.handle_line(R"({"id":5,"method":"tools/call","params":{"name":"list_matters"}})");
  ASSERT_EQ(recorder.calls.size(), 1u);
  EXPECT_EQ(recorder.calls[0].client.name, "Désk");
  EXPECT_EQ(recorder.calls[0].client.version, "2.1");
}

TEST(McpSessionTest, ToolCallArgumentsAreNormalisedOnlyWhenAbsentOrNull) {
  RecordingHandler recorder;
  McpSession session(recorder.handler());
  const json absent = {{"name", "list_matters"}};
  const json null_arguments = {{"name", "list_matters"}, {"arguments", nullptr}};
  // Even an empty array is not taken for "no arguments": its type is wrong, so the call is
  // refused.
  const json array_arguments = {{"name", "list_matters"}, {"arguments", json::array()}};
  session.handle({{"id", 1}, {"method", "tools/call"}, {"params", absent}});
  session.handle({{"id", 2}, {"method", "tools/call"}, {"params", null_arguments}});
  const std::optional<json> refused =
      session.handle({{"id", 3}, {"method", "tools/call"}, {"params", array_arguments}});
  // The array call is missing from the count: it was refused before the handler.
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls[0].arguments, json::object());
  EXPECT_EQ(recorder.calls[1].arguments, json::object());
  ASSERT_TRUE(refused);
  // The refusal arrives as a tool result under "result", not as a JSON-RPC error, which the
  // session uses for a missing or unknown tool name.
  EXPECT_EQ(refused->at("result").at("content").at(0).at("text"),
            "The arguments must be an object.");
}

TEST(McpSessionTest, ToolResultFromTheHandlersAnswerOrFailure) {
  struct Case {
    const char* what;
    ToolHandler handler;
    json expected;
  };
  // Captures its own copy of the reply, so each case's handler stays valid after the temporary
  // answer it was built from is gone.
  auto returning = [](AiAppAnswer reply) -> ToolHandler {
    return [reply](const std::string&, const json&, const McpClient&, const CallInput&) {
      return reply;
    };
  };
  // The array is spelled out because nested braces alone could be read by nlohmann::json as an
  // object.
  auto content = [](const char* text) { return json::array({{{"type", "text"}, {"text", text}}}); };
  // Expected results are compared whole, so they also pin what is absent. Data becomes
  // structuredContent only when it is an object: an empty object still counts, while an array, a
  // null or a string leaves the member out. A refusal sets isError but keeps its data.
  const std::vector<Case> cases = {
      {"refused with object data",
       returning(answer(true, "Not allowed.", {{"why", "x"}})),
       {{"content", content("Not allowed.")},
        {"isError", true},
        {"structuredContent", {{"why", "x"}}}}},
      {"accepted with empty object",
       returning(answer(false, "Paused.", json::object())),
       {{"content", content("Paused.")},
        {"isError", false},
        {"structuredContent", json::object()}}},
      {"array data",
       returning(answer(false, "Two.", json::array({1, 2}))),
       {{"content", content("Two.")}, {"isError", false}}},
      {"null data",
       returning(answer(true, "No key.", nullptr)),
       {{"content", content("No key.")}, {"isError", true}}},
      {"string data",
       returning(answer(false, "S.", "text")),
       {{"content", content("S.")}, {"isError", false}}},
      {"throwing handler",
       [](const std::string&, const json&, const McpClient&, const CallInput&) -> AiAppAnswer {
         // The message holds a path so that the exact comparison below would fail if any of the
         // exception's text reached the reply.
         throw std::runtime_error("disk full at /secret/path");
       },
       {{"content", content(kUnreachable)}, {"isError", true}}},
      {"empty handler", ToolHandler(), {{"content", content(kUnreachable)}, {"isError", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    McpSession session(c.handler);
    // The arguments satisfy pause_agent, so each case gets as far as its handler and the result
    // reflects the handler's behaviour, not an argument problem.
    EXPECT_EQ(session.tool_result("pause_agent", {{"agentId", "a1"}}), c.expected);
  }
}

TEST(McpSessionTest, ArgumentProblemNeverReachesTheHandler) {
  RecordingHandler recorder;
  McpSession session(recorder.handler());
  // The argument check writes this text itself. With no answer from a handler there is no
  // structuredContent.
  EXPECT_EQ(session.tool_result("draft_agent", {{"matterId", "m"}}),
            json({{"content", {{{"type", "text"}, {"text", "Give the agent a \"name\"."}}}},
                  {"isError", true}}));
  EXPECT_TRUE(recorder.calls.empty());
}

// Gemini CLI sets wait_for_previous on every call: the call goes ahead without it, in either era.
TEST(McpSessionTest, AppSchedulingArgumentIsNeitherCheckedNorForwarded) {
  RecordingHandler recorder;
  McpSession session(recorder.handler());
  EXPECT_EQ(session.tool_result("list_matters", {{"wait_for_previous", false}}).at("isError"),
            false);
  EXPECT_EQ(session.tool_result("get_agent", {{"agentId", "a1"}, {"wait_for_previous", true}})
                .at("isError"),
            false);
  // The same extra argument in a request of MCP 2026-07-28, which goes through handle() and has
  // its version in _meta.
  const json modern = {{"jsonrpc", "2.0"},
                       {"id", 7},
                       {"method", "tools/call"},
                       {"params",
                        {{"name", "get_agent"},
                         {"arguments", {{"agentId", "a2"}, {"wait_for_previous", true}}},
                         {"_meta", test::per_request_meta()}}}};
  const std::optional<json> reply = session.handle(modern);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at("result").at("isError"), false);
  ASSERT_EQ(recorder.calls.size(), 3u);
  // The argument is removed before the handler sees the call, so list_matters receives an empty
  // object and get_agent just its agentId.
  EXPECT_EQ(recorder.calls[0].arguments, json::object());
  EXPECT_EQ(recorder.calls[1].arguments, json({{"agentId", "a1"}}));
  EXPECT_EQ(recorder.calls[2].arguments, json({{"agentId", "a2"}}));

  // Not a boolean, or beside a stranger: refused as before, and the workspace is not asked.
  EXPECT_EQ(session.tool_result("list_matters", {{"wait_for_previous", "yes"}})
                .at("content")
                .at(0)
                .at("text"),
            "\"wait_for_previous\" is not an argument of list_matters.");
  // The valid wait_for_previous is passed over and the complaint names the other argument.
  EXPECT_EQ(
      session
          .tool_result("get_agent", {{"agentId", "a"}, {"colour", 1}, {"wait_for_previous", true}})
          .at("content")
          .at(0)
          .at("text"),
      "\"colour\" is not an argument of get_agent.");
  // Still the three calls from above: neither refusal reached the handler.
  EXPECT_EQ(recorder.calls.size(), 3u);
}

TEST(McpSessionTest, ReplyWithBrokenUtf8FromTheHandlerIsStillWritten) {
  // The byte C3 starts a two-byte character but a space follows it, and FF can occur nowhere in
  // UTF-8. By default nlohmann::json throws when it dumps such strings, so the session has to
  // replace the bad bytes to be able to reply at all. A key is broken as well as a value, since
  // both are written out.
  McpSession session([](const std::string&, const json&, const McpClient&, const CallInput&) {
    return answer(false, "ok \xC3 then", {{"k\xFF", "v"}});
  });
  const std::optional<std::string> line =
      session.handle_line(R"({"id":1,"method":"tools/call","params":{"name":"list_matters"}})");
  ASSERT_TRUE(line);
  // Replies are framed by line, so a newline inside one would split it in two for the reader.
  EXPECT_EQ(line->find('\n'), std::string::npos);
  const json reply = json::parse(*line);
  EXPECT_EQ(reply.at("id"), 1);
  // The broken byte comes out as U+FFFD, whose UTF-8 form is EF BF BD, and the text around it is
  // kept.
  EXPECT_EQ(reply.at("result").at("content").at(0).at("text"), "ok \xEF\xBF\xBD then");
  // The session goes on serving.
  EXPECT_EQ(session.handle_line(R"({"id":2,"method":"ping"})"),
            R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

// tests/golden/per_request_replies.jsonl: each request line is followed by its exact reply line;
// the ids name the cases. One session takes them all in order, as one bridge process would,
// so that the handshake initialize in the middle shows it changes nothing for later requests
// of MCP 2026-07-28. The handler's structured answer shows the client it was given.
TEST(McpSessionTest, PerRequestLinesGetTheirGoldenReplies) {
  McpSession session([](const std::string&, const json&, const McpClient& client,
                        const CallInput&) {
    return answer(false, "done", {{"clientName", client.name}, {"clientVersion", client.version}});
  });
  const std::vector<std::string> lines = test::golden_lines("per_request_replies.jsonl");
  // Without this an empty or nearly empty golden file would pass, as the loop would have little or
  // nothing to compare.
  ASSERT_GT(lines.size(), 2u);
  // An odd count would also make the loop read lines[i + 1] past the end.
  ASSERT_EQ(lines.size() % 2, 0u) << "every request line has its reply line";
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + lines[i].substr(0, 120));
    EXPECT_EQ(session.handle_line(lines[i]), lines[i + 1]);
  }
  // Neither the per-request initialize nor the per-request calls touched the handshake client
  // record.
  EXPECT_EQ(session.client().name, "Other Desk");
  EXPECT_EQ(session.client().version, "9");
}

TEST(McpSessionTest, SpeaksPerRequestEraNeedsAValidRequestWithAVersionInItsMeta) {
  const json meta = test::per_request_meta();
  // The version is null on purpose: the presence of the key decides the era, not its value, so a
  // request with an unusable version is still treated as per-request.
  const json version_only = {{"io.modelcontextprotocol/protocolVersion", nullptr}};
  const std::vector<std::pair<json, bool>> cases = {
      {{{"id", 1}, {"method", "tools/list"}, {"params", {{"_meta", meta}}}}, true},
      {{{"id", "a"}, {"method", "x"}, {"params", {{"_meta", meta}}}}, true},
      {{{"id", 18446744073709551615u}, {"method", "x"}, {"params", {{"_meta", meta}}}}, true},
      {{{"id", -3}, {"method", "x"}, {"params", {{"_meta", version_only}}}}, true},
      // Notifications and messages the envelope checks refuse are never per-request.
      {{{"method", "notifications/cancelled"}, {"params", {{"_meta", meta}}}}, false},
      {{{"id", 1.5}, {"method", "x"}, {"params", {{"_meta", meta}}}}, false},
      {{{"id", nullptr}, {"method", "x"}, {"params", {{"_meta", meta}}}}, false},
      {{{"id", 1}, {"method", 5}, {"params", {{"_meta", meta}}}}, false},
      {{{"id", 1}, {"params", {{"_meta", meta}}}}, false},
      {json::array({{{"id", 1}, {"method", "x"}, {"params", {{"_meta", meta}}}}}), false},
      // Only params._meta, an object, holding the version key makes a request per-request.
      {{{"id", 1}, {"method", "x"}, {"params", json::array({{{"_meta", meta}}})}}, false},
      {{{"id", 1}, {"method", "x"}, {"params", {{"_meta", json::array({meta})}}}}, false},
      {{{"id", 1}, {"method", "x"}, {"params", {{"_meta", "2026-07-28"}}}}, false},
      {{{"id", 1},
        {"method", "x"},
        {"params", {{"_meta", {{"io.modelcontextprotocol/clientCapabilities", json::object()}}}}}},
       false},
      {{{"id", 1},
        {"method", "x"},
        {"params", {{"protocolVersion", "2026-07-28"}, {"_meta", json::object()}}}},
       false},
      {{{"id", 1}, {"method", "x"}, {"_meta", meta}}, false},
  };
  // Looks at the message alone, with no session involved: the era is a property of each request,
  // not of what came before it.
  for (const auto& [message, per_request] : cases) {
    SCOPED_TRACE(message.dump());
    EXPECT_EQ(speaks_per_request_era(message), per_request);
  }
}

// The handler of a per-request call sees the client as that request describes itself, within the
// byte limits of the handshake record and never as broken UTF-8; the session's record, set by
// initialize, is neither read nor changed.
TEST(McpSessionTest, PerRequestCallHandsTheRequestsOwnClientInfoToTheHandler) {
  // Each client info is paired with what the handler should see. A missing or wrongly typed field
  // becomes an empty string; it does not fall back to the handshake's "Handshake" and "1". The
  // discarded value at the end stands for a request that gives no client info.
  const std::vector<std::pair<json, McpClient>> cases = {
      {{{"name", "Desk"}, {"version", "2.0"}, {"title", "Desk App"}}, {"Desk", "2.0"}},
      {{{"name", std::string(300, 'n')}, {"version", std::string(100, 'v')}},
       {std::string(200, 'n'), std::string(60, 'v')}},
      {{{"name", std::string(199, 'n') + "é"}, {"version", std::string(58, 'v') + "€"}},
       {std::string(199, 'n'), std::string(58, 'v')}},
      {{{"name", "Désk"}, {"version", nullptr}}, {"Désk", ""}},
      {{{"version", "3"}}, {"", "3"}},
      {json::object(), {"", ""}},
      {json::array({"Desk", "2.0"}), {"", ""}},
      {nullptr, {"", ""}},
      {json(json::value_t::discarded), {"", ""}},
  };
  RecordingHandler recorder;
  McpSession session(recorder.handler());
  // Sets the handshake record to values that no case uses, so a leak in either direction would
  // show in the checks below.
  session.handle({{"id", 0},
                  {"method", "initialize"},
                  {"params", {{"clientInfo", {{"name", "Handshake"}, {"version", "1"}}}}}});
  for (const auto& [client_info, expected] : cases) {
    SCOPED_TRACE(client_info.is_discarded() ? "absent" : client_info.dump());
    // Starts the count afresh, so that one call is expected per case.
    recorder.calls.clear();
    const std::optional<json> reply = session.handle(
        {{"id", 1},
         {"method", "tools/call"},
         {"params", {{"name", "list_matters"}, {"_meta", test::per_request_meta(client_info)}}}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->at("result").at("isError"), false);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].client.name, expected.name);
    EXPECT_EQ(recorder.calls[0].client.version, expected.version);
    EXPECT_EQ(session.client().name, "Handshake");
    EXPECT_EQ(session.client().version, "1");
  }
}

TEST(McpSessionTest, PerRequestCallWhoseHandlerFailsIsStillACompleteResult) {
  McpSession session(
      [](const std::string&, const json&, const McpClient&, const CallInput&) -> AiAppAnswer {
        throw std::runtime_error("disk full at /secret/path");
      });
  const std::optional<json> reply = session.handle({{"id", "f"},
                                                    {"method", "tools/call"},
                                                    {"params",
                                                     {{"name", "pause_agent"},
                                                      {"arguments", {{"agentId", "a1"}}},
                                                      {"_meta", test::per_request_meta()}}}});
  ASSERT_TRUE(reply);
  // The same text and isError as for a handshake-era failure, plus the resultType and the server
  // info in _meta that a per-request result carries. The whole result is compared, so a failure
  // must not lose either of them.
  EXPECT_EQ(
      reply->at("result"),
      json({{"content", {{{"type", "text"}, {"text", kUnreachable}}}},
            {"isError", true},
            {"resultType", "complete"},
            {"_meta",
             {{"io.modelcontextprotocol/serverInfo",
               {{"name", "lanternfold"}, {"title", "Lanternfold"}, {"version", "1.0.0"}}}}}}));
}

// A call of MCP 2026-07-28 watches the input the loop lends; a handshake-era call never does,
// and neither does a call whose arguments were refused.
TEST(McpSessionTest, OnlyAPerRequestCallThatReachesTheHandlerWatchesTheInput) {
  int looks = 0;  // the looks at the lent input
  bool cancel = false;
  // Filled only by a handler that was lent an input, so an empty list means that the handler did
  // not run or that it ran without one.
  std::vector<int> descriptors;
  McpSession session(
      [&](const std::string&, const json&, const McpClient&, const CallInput& call_input) {
        // A call that may not watch the input is given an empty look function, which has to be
        // tested before it is called.
        if (call_input.look) descriptors.push_back(call_input.look().descriptor);
        return answer(false, "done", nullptr);
      });
  // The loop cuts the cancellation while the call looks at the input.
  const HeldLines held = session.held_lines();
  LineInput input;
  // Captures by reference, so raising the cancel flag later changes what the same input does on
  // its next look.
  input.look = [&] {
    ++looks;
    // Hands the session a cancellation for id "m", the id of the per-request call, from inside the
    // look. The call thus learns of it while it is already being handled.
    if (cancel) held.cut(test::cancel_line("m"));
    // The number has no meaning beyond being recognisable: it comes back in descriptors when the
    // handler looks.
    return 5;
  };
  const json meta = test::per_request_meta();
  const json per_request = {{"id", "m"},
                            {"method", "tools/call"},
                            {"params", {{"name", "list_matters"}, {"_meta", meta}}}};
  EXPECT_TRUE(session.handle(per_request, input));
  EXPECT_EQ(looks, 2) << "once before the handler, once in it";
  EXPECT_EQ(descriptors, (std::vector<int>{5}));

  looks = 0;
  descriptors.clear();
  // Without _meta this is a handshake-era call. The handler does run and a reply is expected, but
  // it gets no look function and records nothing.
  EXPECT_TRUE(session.handle(
      {{"id", "h"}, {"method", "tools/call"}, {"params", {{"name", "list_matters"}}}}, input));
  // A copy, so that per_request itself stays valid for the cancelled call at the end.
  json refused = per_request;
  // get_agent needs an agentId, which is not given, so the call ends at the argument check with a
  // reply and without a look.
  refused["params"]["name"] = "get_agent";
  EXPECT_TRUE(session.handle(refused, input));
  // Covers both calls above, as the counter was not reset between them.
  EXPECT_EQ(looks, 0);
  EXPECT_TRUE(descriptors.empty());

  // Cancelled before the handler runs: it never does, and nothing is replied.
  cancel = true;
  // The look taken before the handler delivers the cancellation. The session then skips the
  // handler, which descriptors confirms by staying empty, and returns no value instead of an error
  // reply.
  EXPECT_EQ(session.handle(per_request, input), std::nullopt);
  EXPECT_TRUE(descriptors.empty());
}

}  // namespace
}  // namespace lanternfold::agents
