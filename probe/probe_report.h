// The report form lanternfold-doctor prints, for the probe: one line per check, the fix under
// each problem, a summary; or one JSON object.
#pragma once

#include <string>
#include <vector>

namespace lanternfold::probe {

enum class Status { ok, note, problem };

// One line of the report. `id` is stable (the README lists them); `fix` is empty unless the
// status is a problem.
struct Check {
  std::string id;
  Status status = Status::ok;
  std::string says;
  std::string fix;
};

// "ok", "note" or "problem".
std::string status_word(Status status);

// One line per check (status, id, what it says; control characters escaped), each problem
// followed by its fix, then a summary naming `program` to run again.
std::string text_report(const std::vector<Check>& checks, const std::string& program);

// {"ok": bool, "checks": [{"check", "status", "says", "fix"}]} and a line feed.
std::string json_report(const std::vector<Check>& checks);

bool has_problem(const std::vector<Check>& checks);

// 0 without a problem, else 1.
int exit_status(const std::vector<Check>& checks);

}  // namespace lanternfold::probe
