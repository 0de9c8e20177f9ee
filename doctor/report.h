// The report of a checking command: one line per check ("ok", "note" or "problem"), a fix under
// each problem, a summary; or the same as one JSON object. Exit 0 without a problem, else 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lanternfold::doctor {

enum class Status { ok, note, problem };

// One line of the report. `id` is stable (the README lists them); `fix` is empty unless the
// status is a problem.
struct Check {
  std::string id;
  Status status = Status::ok;
  std::string says;
  std::string fix;
};

// Appends one check to `checks`.
void add_ok(std::vector<Check>& checks, std::string id, std::string says);
void add_note(std::vector<Check>& checks, std::string id, std::string says);
void add_problem(std::vector<Check>& checks, std::string id, std::string says, std::string fix);

// True when any check is a problem; a group of checks stops at its first.
bool has_problem(const std::vector<Check>& checks);

// "ok", "note" or "problem".
const char* status_word(Status status);

// The lines of the report, outside text made printable, then the summary, which tells a
// reader with problems to run `program` again once the first is fixed.
std::string text_report(const std::vector<Check>& checks, std::string_view program);

// {"ok": bool, "checks": [{"check", "status", "says", "fix"}]} and a line feed, in ASCII
// (other characters as \u escapes, bytes that are not UTF-8 as U+FFFD).
std::string json_report(const std::vector<Check>& checks);

// 0 without a problem, else 1.
int exit_status(const std::vector<Check>& checks);

}  // namespace lanternfold::doctor
