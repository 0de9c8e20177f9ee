#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

}  // namespace

CodeSignatureReading read_code_signature(std::int64_t pid) {
  CodeSignatureReading reading;
  if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) return reading;
  const std::int32_t guest_pid = static_cast<std::int32_t>(pid);

  CfHolder<SecCodeRef> code;
  {
    CfHolder<CFNumberRef> number(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &guest_pid));
    if (number.get() == nullptr) return reading;
    const void* keys[] = {kSecGuestAttributePid};
    const void* values[] = {number.get()};
    CfHolder<CFDictionaryRef> attributes(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                            &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks));
    if (attributes.get() == nullptr) return reading;
    // No host: the kernel, the root of trust, finds the process.
    if (SecCodeCopyGuestWithAttributes(nullptr, attributes.get(), kSecCSDefaultFlags, code.out()) !=
            errSecSuccess ||
        code.get() == nullptr) {
      return reading;
    }
  }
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

}  // namespace lanternfold::platform
