// lanternfold-fault-driver HOME: plays the workspace application's side of one exchange with
// the mailbox library, on one thread, for the fault injector, which fails one system call of
// this process at a time. Each step prints what the library returned or threw, one line each:
//   open: ok | threw            say_workspace_open
//   (reads a line)              the injector has left a request meanwhile
//   ids: N | threw              waiting_request_ids
//   claim ID: claimed | none | threw
//   answer ID: ok | threw       leave_answer, for a claimed request
//   (reads a line)              the injector has collected the answer meanwhile
//   cleanup: ok | threw         discard_stale_answers with no age allowed
//   closed                      say_workspace_closed, which reports nothing
// Exits 0 after the last step, whatever the steps gave.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "agents/mailbox/mailbox.h"

namespace {

namespace agents = lanternfold::agents;

// One line of standard input, read byte by byte so that the count of reads is always the same.
// A failed read is tried again: the faults are the library's, not the injector's pipe.
bool next_line() {
  char byte = 0;
  for (int failures = 0; failures < 100;) {
    const ssize_t count = ::read(0, &byte, 1);
    if (count == 0) return false;
    if (count < 0) {
      ++failures;
      continue;
    }
    if (byte == '\n') return true;
  }
  return false;
}

template <typename Step>
void report(const std::string& what, Step step) {
  std::string outcome;
  try {
    outcome = step();  // before anything is written, so that a throw leaves no half line
  } catch (const std::exception&) {
    outcome = "threw";
  }
  std::cout << what << ": " << outcome << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "Usage: lanternfold-fault-driver HOME\n";
    return 2;
  }
  ::setenv("HOME", argv[1], 1);
  report("open", [] {
    agents::say_workspace_open();
    return "ok";
  });
  if (!next_line()) return 3;
  std::vector<std::string> ids;
  report("ids", [&ids] {
    ids = agents::waiting_request_ids();
    return std::to_string(ids.size());
  });
  for (const std::string& id : ids) {
    std::optional<agents::AiAppRequest> claimed;
    report("claim " + id, [&] {
      claimed = agents::take_request(id);
      return claimed ? "claimed" : "none";
    });
    if (!claimed) continue;
    report("answer " + id, [&] {
      agents::leave_answer(agents::AiAppAnswer{id, false, "done: " + claimed->tool, nullptr});
      return "ok";
    });
  }
  if (!next_line()) return 3;
  report("cleanup", [] {
    agents::discard_stale_answers(std::chrono::seconds(0));
    return "ok";
  });
  agents::say_workspace_closed();
  std::cout << "closed" << std::endl;
  return 0;
}
