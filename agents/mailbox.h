// The file mailbox shared by the workspace application and every bridge: both sides' operations.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agents/records.h"

namespace lanternfold::agents {

// $HOME/Library/Application Support/Lanternfold/AI Apps, computed afresh at each call.
std::filesystem::path ai_apps_directory();

// 32 lower-case hexadecimal digits from 16 cryptographically random bytes.
std::string new_request_id();

// --- The bridge's side ---

// True when the open record is at most max_age old and names a running process.
bool is_workspace_open(std::chrono::seconds max_age);

// Writes the request into the inbox; throws std::invalid_argument for a bad id, and whatever
// the durable write throws.
void leave_request(const AiAppRequest& request);

// The answer to `id` (its file removed), or nothing when none is there yet.
std::optional<AiAppAnswer> take_answer(const std::string& id);

// True when the request was still unclaimed and has now been removed.
bool withdraw_request(const std::string& id);

// --- The workspace application's side ---

void say_workspace_open();
void say_workspace_closed();
std::vector<std::string> waiting_request_ids();
std::optional<AiAppRequest> take_request(const std::string& id);
bool is_request_stale(const AiAppRequest& request, std::chrono::seconds max_age);
void leave_answer(const AiAppAnswer& answer);
void discard_stale_answers(std::chrono::seconds max_age);

}  // namespace lanternfold::agents
