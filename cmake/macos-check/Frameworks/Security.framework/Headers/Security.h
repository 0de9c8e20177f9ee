// For the macOS build check only: the few Security declarations the bridge uses, written
// from Apple's Security reference (Code Signing Services, Certificates) so that Zig, which
// ships no frameworks, can compile platform/darwin/code_signing.cc. A build on a Mac uses the
// SDK's framework instead.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <stdint.h>

extern "C" {

typedef int32_t OSStatus;
typedef uint32_t SecCSFlags;
typedef struct __SecCode* SecCodeRef;
typedef struct __SecCode const* SecStaticCodeRef;
typedef struct __SecRequirement* SecRequirementRef;
typedef struct __SecCertificate* SecCertificateRef;

enum : OSStatus { errSecSuccess = 0 };
enum : SecCSFlags { kSecCSDefaultFlags = 0 };
enum : SecCSFlags { kSecCSSigningInformation = 1u << 1 };

extern const CFStringRef kSecGuestAttributeAudit;
extern const CFStringRef kSecGuestAttributePid;
extern const CFStringRef kSecCodeInfoCertificates;
extern const CFStringRef kSecCodeInfoIdentifier;
extern const CFStringRef kSecCodeInfoTeamIdentifier;

OSStatus SecCodeCopyGuestWithAttributes(SecCodeRef host, CFDictionaryRef attributes,
                                        SecCSFlags flags, SecCodeRef* guest);
OSStatus SecCodeCheckValidity(SecCodeRef code, SecCSFlags flags, SecRequirementRef requirement);
OSStatus SecCodeCopyStaticCode(SecCodeRef code, SecCSFlags flags, SecStaticCodeRef* static_code);
OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags,
                                       CFDictionaryRef* information);
OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef* requirement);

CFTypeID SecCertificateGetTypeID(void);
CFStringRef SecCertificateCopySubjectSummary(SecCertificateRef certificate);

}  // extern "C"
