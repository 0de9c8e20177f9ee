#include "agents/caller_identity.h"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents/code_signing.h"
#include "platform/installation.h"

namespace lanternfold::agents {

namespace {

// What Apple's own software signing puts in the leaf certificate; such code has no team id.
constexpr std::string_view kAppleSoftwareSigner = "Software Signing";
constexpr std::string_view kAppleTeamId = "apple";

}  // namespace

AiAppCaller caller_from_signature(std::string path, const CodeSignatureReading& reading) {
  AiAppCaller caller;
  caller.path = std::move(path);
  // Anything short of a satisfied requirement with readable information says nothing we may
  // vouch for, so only the path goes out.
  if (!reading.has_code || !reading.satisfies_requirement || !reading.information) {
    return caller;
  }
  const SigningInformation& information = *reading.information;
  caller.team_id = information.team_id;
  caller.signing_id = information.signing_id;
  caller.signer = information.first_certificate_summary.value_or(std::string());
  if (caller.team_id.empty() && caller.signer == kAppleSoftwareSigner) {
    caller.team_id = kAppleTeamId;
  }
  caller.is_signer_verified = !caller.signer.empty() && !caller.team_id.empty();
  return caller;
}

AiAppCaller identify_caller() {
  const std::int64_t parent = ::getppid();
  // A bridge whose launcher has already exited is adopted by the system's first process
  // (init, launchd). That process is signed by the system itself, and vouching for it would
  // let any launcher pass as Apple software by quitting early: such a caller is unidentified.
  if (parent <= 1) return AiAppCaller{};
  std::string path;
  if (std::optional<std::filesystem::path> found = platform::process_executable_path(parent)) {
    path = found->string();
  }
  return caller_from_signature(std::move(path), read_code_signature(parent));
}

}  // namespace lanternfold::agents
