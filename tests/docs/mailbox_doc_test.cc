// docs/mailbox.md against the code: each of its tagged JSON examples (```json request,
// ```json answer, ```json open-record) is read by the records' own readers, written back by
// their writers unchanged, and accepted by the mailbox operations as a file in its place.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "agents/mailbox/mailbox.h"
#include "agents/mailbox/record_text.h"
#include "agents/mailbox/records.h"
#include "tests/support/kit.h"

#ifndef LANTERNFOLD_MAILBOX_DOC
#error "LANTERNFOLD_MAILBOX_DOC must name docs/mailbox.md"
#endif

namespace lanternfold::agents {
namespace {

using nlohmann::json;

// The fenced blocks whose info string is "json <tag>", by tag, as the text between the fences.
// A tag met twice, or a block left open, is a failure of the calling test.
std::map<std::string, std::string> tagged_json_blocks(const std::string& document) {
  std::map<std::string, std::string> blocks;
  std::istringstream lines(document);
  std::string line;
  std::optional<std::string> open_tag;
  std::string text;
  while (std::getline(lines, line)) {
    if (open_tag) {
      if (line.rfind("```", 0) == 0) {
        if (!blocks.emplace(*open_tag, text).second) {
          ADD_FAILURE() << "the example \"" << *open_tag << "\" is there twice";
        }
        open_tag.reset();
      } else {
        text += line + "\n";
      }
      continue;
    }
    constexpr std::string_view kOpening = "```json ";
    if (line.rfind(kOpening, 0) == 0 && line.size() > kOpening.size()) {
      open_tag = line.substr(kOpening.size());
      text.clear();
    }
  }
  if (open_tag) ADD_FAILURE() << "the example \"" << *open_tag << "\" is never closed";
  return blocks;
}

class MailboxDoc : public ::testing::Test {
 protected:
  // The example tagged `tag`, parsed as the mailbox parses its records; nothing (and a
  // failure) when the document, the example or its JSON object is missing.
  std::optional<json> example(const std::string& tag) {
    std::ifstream file(LANTERNFOLD_MAILBOX_DOC);
    if (!file) {
      ADD_FAILURE() << "cannot read " << LANTERNFOLD_MAILBOX_DOC;
      return std::nullopt;
    }
    std::stringstream document;
    document << file.rdbuf();
    const std::map<std::string, std::string> blocks = tagged_json_blocks(document.str());
    const auto block = blocks.find(tag);
    if (block == blocks.end()) {
      ADD_FAILURE() << LANTERNFOLD_MAILBOX_DOC << " has no ```json " << tag << " example";
      return std::nullopt;
    }
    std::optional<json> value = parsed_object(block->second);
    if (!value) ADD_FAILURE() << "the " << tag << " example is no JSON object:\n" << block->second;
    return value;
  }

  test::TemporaryHome home_;
};

// Every member the writer writes is shown, with its type, and nothing else: written back, the
// request read from the example is the example. Left as a file, it is claimed as that request.
TEST_F(MailboxDoc, RequestExampleIsACompleteRequest) {
  const std::optional<json> shown = example("request");
  ASSERT_TRUE(shown);
  const std::optional<AiAppRequest> request = request_from_json(*shown);
  ASSERT_TRUE(request) << "request_from_json refuses the example";
  EXPECT_EQ(request_to_json(*request), *shown) << "the example leaves out or adds members";
  EXPECT_TRUE(seconds_of(request->sent_at)) << "sentAt is no timestamp text";

  const std::optional<Mailbox> mailbox = open_mailbox(MailboxUse::make);
  ASSERT_TRUE(mailbox);
  ASSERT_TRUE(test::write_file(home_.inbox() / (request->id + ".json"), shown->dump(2)));
  EXPECT_EQ(take_request(*mailbox, request->id), request);
}

// The same for the answer, which answers the example request; left as a file in the outbox,
// it is collected as that answer.
TEST_F(MailboxDoc, AnswerExampleIsACompleteAnswerToTheRequestExample) {
  const std::optional<json> shown = example("answer");
  ASSERT_TRUE(shown);
  const std::optional<AiAppAnswer> answer = answer_from_json(*shown);
  ASSERT_TRUE(answer) << "answer_from_json refuses the example";
  EXPECT_EQ(answer_to_json(*answer), *shown) << "the example leaves out or adds members";
  EXPECT_TRUE(answer->data.is_object()) << "the example shows no structured result";
  if (const std::optional<json> request = example("request")) {
    EXPECT_EQ(answer->request_id, text_of(*request, "id"));
  }

  const std::optional<Mailbox> mailbox = open_mailbox(MailboxUse::make);
  ASSERT_TRUE(mailbox);
  ASSERT_TRUE(test::write_file(home_.outbox() / (answer->request_id + ".json"), shown->dump(2)));
  UnreadableAnswerFile unreadable;
  EXPECT_EQ(take_answer(*mailbox, answer->request_id, unreadable), answer);
}

// The open record as shown reads and writes back unchanged; with the time now and this
// process's id in place of the example's values, the open check counts the workspace as open.
TEST_F(MailboxDoc, OpenRecordExampleIsWhatTheOpenCheckAccepts) {
  std::optional<json> shown = example("open-record");
  ASSERT_TRUE(shown);
  const std::optional<WorkspaceOpenRecord> record = open_record_from_json(*shown);
  ASSERT_TRUE(record) << "open_record_from_json refuses the example";
  EXPECT_EQ(open_record_to_json(*record), *shown) << "the example leaves out or adds members";

  (*shown)["at"] = test::now_seconds();
  (*shown)["pid"] = static_cast<std::int64_t>(::getpid());
  const std::optional<Mailbox> mailbox = open_mailbox(MailboxUse::make);
  ASSERT_TRUE(mailbox);
  ASSERT_TRUE(test::write_file(home_.open_record(), shown->dump()));
  EXPECT_EQ(workspace_state(*mailbox, std::chrono::seconds(45)), WorkspaceState::open);
}

}  // namespace
}  // namespace lanternfold::agents
