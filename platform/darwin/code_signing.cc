#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <libproc.h>
#include <mach/mach.h>
#include <mach/mach_traps.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/backend.h"
#include "platform/code_signing.h"

namespace lanternfold::platform {

namespace {

// Releases the CoreFoundation or Security object it holds, on every path out of the
// function that made or copied it.
template <typename Ref>
class CfHolder {
 public:
  CfHolder() noexcept = default;
  explicit CfHolder(Ref ref) noexcept : ref_(ref) {}
  CfHolder(const CfHolder&) = delete;
  CfHolder& operator=(const CfHolder&) = delete;
  ~CfHolder() {
    if (ref_ != nullptr) CFRelease(ref_);
  }

  Ref get() const noexcept { return ref_; }
  // Where a Copy or Create call leaves its object; only for an empty holder.
  Ref* out() noexcept { return &ref_; }

 private:
  Ref ref_ = nullptr;
};

std::string text_of(CFStringRef text) {
  if (text == nullptr) return std::string();
  const CFIndex most =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8);
  if (most < 0) return std::string();  // kCFNotFound: the size would overflow
  std::vector<char> buffer(static_cast<std::size_t>(most) + 1, '\0');
  if (!CFStringGetCString(text, buffer.data(), static_cast<CFIndex>(buffer.size()),
                          kCFStringEncodingUTF8)) {
    return std::string();
  }
  return std::string(buffer.data());
}

// A string entry of the signing information; a value of any other type counts as absent.
CFStringRef string_entry(CFDictionaryRef dictionary, CFStringRef key) {
  const void* value = CFDictionaryGetValue(dictionary, key);
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return nullptr;
  return static_cast<CFStringRef>(value);
}

// The subject summary of certificate 0, the leaf that signed the code.
std::optional<std::string> first_certificate_summary(CFDictionaryRef information) {
  const void* value = CFDictionaryGetValue(information, kSecCodeInfoCertificates);
  if (value == nullptr || CFGetTypeID(value) != CFArrayGetTypeID()) return std::nullopt;
  const auto certificates = static_cast<CFArrayRef>(value);
  if (CFArrayGetCount(certificates) < 1) return std::nullopt;
  const void* leaf = CFArrayGetValueAtIndex(certificates, 0);
  if (leaf == nullptr || CFGetTypeID(leaf) != SecCertificateGetTypeID()) return std::nullopt;
  CfHolder<CFStringRef> summary(
      SecCertificateCopySubjectSummary(static_cast<SecCertificateRef>(const_cast<void*>(leaf))));
  if (summary.get() == nullptr) return std::nullopt;
  return text_of(summary.get());
}

// The code object of the process the one attribute names; no host: the kernel, the root of
// trust, finds the process.
bool copy_guest(CFStringRef key, CFTypeRef value, CfHolder<SecCodeRef>& code) {
  const void* keys[] = {key};
  const void* values[] = {value};
  CfHolder<CFDictionaryRef> attributes(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                          &kCFTypeDictionaryKeyCallBacks,
                                                          &kCFTypeDictionaryValueCallBacks));
  if (attributes.get() == nullptr) return false;
  return SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), kSecCSDefaultFlags,
                                        code.out()) == errSecSuccess &&
         code.get() != nullptr;
}

// What the services say of a process whose code object was found.
CodeSignatureReading reading_of(const CfHolder<SecCodeRef>& code) {
  CodeSignatureReading reading;
  reading.has_code = true;

  {
    CfHolder<SecRequirementRef> requirement;
    if (SecRequirementCreateWithString(CFSTR("anchor apple generic"), kSecCSDefaultFlags,
                                       requirement.out()) != errSecSuccess ||
        requirement.get() == nullptr) {
      return reading;
    }
    reading.satisfies_requirement =
        SecCodeCheckValidity(code.get(), kSecCSDefaultFlags, requirement.get()) == errSecSuccess;
  }
  if (!reading.satisfies_requirement) return reading;

  CfHolder<SecStaticCodeRef> static_code;
  if (SecCodeCopyStaticCode(code.get(), kSecCSDefaultFlags, static_code.out()) != errSecSuccess ||
      static_code.get() == nullptr) {
    return reading;
  }
  CfHolder<CFDictionaryRef> information;
  if (SecCodeCopySigningInformation(static_code.get(), kSecCSSigningInformation,
                                    information.out()) != errSecSuccess ||
      information.get() == nullptr) {
    return reading;
  }

  SigningInformation found;
  found.team_id = text_of(string_entry(information.get(), kSecCodeInfoTeamIdentifier));
  found.signing_id = text_of(string_entry(information.get(), kSecCodeInfoIdentifier));
  found.first_certificate_summary = first_certificate_summary(information.get());
  reading.information = std::move(found);
  return reading;
}

// The audit token of a running process of this user: its name port, which asks for no
// privilege, and the token the kernel keeps for that task.
bool audit_token_of(pid_t pid, audit_token_t& token) {
  mach_port_name_t task = MACH_PORT_NULL;
  if (::task_name_for_pid(::mach_task_self(), pid, &task) != KERN_SUCCESS) return false;
  mach_msg_type_number_t count = TASK_AUDIT_TOKEN_COUNT;
  const kern_return_t result =
      ::task_info(task, TASK_AUDIT_TOKEN, reinterpret_cast<task_info_t>(&token), &count);
  ::mach_port_deallocate(::mach_task_self(), task);
  return result == KERN_SUCCESS && count == TASK_AUDIT_TOKEN_COUNT;
}

// Path and signature of the process instance `token` names: both calls refuse a token whose
// process has ended, even when its pid was given again.
std::optional<ProcessReading> read_instance(const audit_token_t& token) {
  if (__builtin_available(macOS 11.0, *)) {
    std::array<char, PROC_PIDPATHINFO_MAXSIZE> buffer{};
    audit_token_t asked = token;
    if (::proc_pidpath_audittoken(&asked, buffer.data(),
                                  static_cast<std::uint32_t>(buffer.size())) <= 0) {
      return std::nullopt;
    }
    ProcessReading reading;
    reading.path = std::string(buffer.data(), std::find(buffer.begin(), buffer.end(), '\0'));
    reading.one_instance = true;
    CfHolder<CFDataRef> data(CFDataCreate(kCFAllocatorDefault,
                                          reinterpret_cast<const std::uint8_t*>(&token),
                                          static_cast<CFIndex>(sizeof token)));
    CfHolder<SecCodeRef> code;
    if (data.get() != nullptr && copy_guest(kSecGuestAttributeAudit, data.get(), code)) {
      reading.signature = reading_of(code);
    }
    return reading;
  }
  return std::nullopt;
}

}  // namespace

CodeSignatureReading read_code_signature(std::int64_t pid) {
  CodeSignatureReading reading;
  if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) return reading;
  const std::int32_t guest_pid = static_cast<std::int32_t>(pid);
  CfHolder<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &guest_pid));
  if (number.get() == nullptr) return reading;
  CfHolder<SecCodeRef> code;
  if (!copy_guest(kSecGuestAttributePid, number.get(), code)) return reading;
  return reading_of(code);
}

ProcessReading read_process(std::int64_t pid) {
  if (pid > 0 && pid <= std::numeric_limits<pid_t>::max()) {
    audit_token_t token{};
    if (audit_token_of(static_cast<pid_t>(pid), token)) {
      if (std::optional<ProcessReading> reading = read_instance(token)) return std::move(*reading);
    }
  }
  ProcessReading reading;
  reading.path = backend::process_executable_path(pid);
  reading.signature = read_code_signature(pid);
  return reading;
}

}  // namespace lanternfold::platform
