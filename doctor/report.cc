/*
 * Collects checks and renders them as text or as JSON. The three public add functions share one
 * helper, and those for ok and note pass an empty fix, so a fix goes with a problem. has_problem
 * decides both the exit status and the JSON "ok", which therefore agree; the text summary reaches
 * the same answer from its own count.
 */
#include "doctor/report.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "agents/mailbox/utf8_text.h"

namespace lanternfold::doctor {
namespace {

void add(std::vector<Check>& checks, std::string id, Status status, std::string says,
         std::string fix) {
  checks.push_back(Check{std::move(id), status, std::move(says), std::move(fix)});
}

}  // namespace

void add_ok(std::vector<Check>& checks, std::string id, std::string says) {
  add(checks, std::move(id), Status::ok, std::move(says), "");
}

void add_note(std::vector<Check>& checks, std::string id, std::string says) {
  add(checks, std::move(id), Status::note, std::move(says), "");
}

void add_problem(std::vector<Check>& checks, std::string id, std::string says, std::string fix) {
  add(checks, std::move(id), Status::problem, std::move(says), std::move(fix));
}

// An empty list has no problem, so it reports success and exits 0.
bool has_problem(const std::vector<Check>& checks) {
  return std::any_of(checks.begin(), checks.end(),
                     [](const Check& check) { return check.status == Status::problem; });
}

const char* status_word(Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::note:
      return "note";
    case Status::problem:
      return "problem";
  }
  // Reached just for a value outside the enum, which is then shown as the worst status.
  return "problem";
}

std::string text_report(const std::vector<Check>& checks, std::string_view program) {
  std::string out;
  std::size_t counts[3] = {0, 0, 0};
  for (const Check& check : checks) {
    // The enumerator's value is the index: ok 0, note 1, problem 2. Reordering Status would mix up
    // the tally below.
    ++counts[static_cast<int>(check.status)];
    std::string status = status_word(check.status);
    // "problem" has 7 letters, so 8 columns leave a space after it; the fix line is indented by
    // the same 8.
    status.resize(8, ' ');
    out += status + check.id + ": " + agents::printable_text(check.says) + "\n";
    if (check.status == Status::problem)
      out += "        fix: " + agents::printable_text(check.fix) + "\n";
  }
  // 0 gives "0 notes", 1 gives "1 note".
  const auto plural = [](std::size_t count, const char* word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
  };
  const std::string tally =
      " (" + std::to_string(counts[0]) + " ok, " + plural(counts[1], "note") + ")";
  if (counts[2] == 0) return out + "No problem found" + tally + ".\n";
  return out + plural(counts[2], "problem") + " found" + tally + ": fix the first, then run " +
         std::string(program) + " again.\n";
}

std::string json_report(const std::vector<Check>& checks) {
  // The ordered type writes keys in the order they are set here; the plain json type would sort
  // them.
  nlohmann::ordered_json report;
  report["ok"] = !has_problem(checks);
  report["checks"] = nlohmann::ordered_json::array();
  for (const Check& check : checks) {
    nlohmann::ordered_json entry;
    entry["check"] = check.id;
    entry["status"] = status_word(check.status);
    entry["says"] = check.says;
    entry["fix"] = check.status == Status::problem ? check.fix : "";
    report["checks"].push_back(std::move(entry));
  }
  // ASCII only: a terminal shown the JSON meets no control or bidirectional character.
  return report.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace) +
         "\n";
}

int exit_status(const std::vector<Check>& checks) {
  return has_problem(checks) ? 1 : 0;
}

}  // namespace lanternfold::doctor
