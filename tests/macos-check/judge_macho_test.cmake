# The macOS check's judge on small Mach-O files made for each fault it must catch: every case
# joins an arm64 and an x86_64 slice (made by macho_fixture with the options given) into a
# universal binary and expects the judge's verdict. -D: FIXTURE, JUDGE, LIPO, WORK.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ok "judge-macho: [^\n]*: ok \\(x86_64 arm64")

# <name>|<arm64 slice's options>|<x86_64 slice's options>|<what the judge must print>
set(cases
  "good||--unsigned|${ok}"
  "system-libraries|--link /usr/lib/libc++.1.dylib --link /System/Library/Frameworks/Security.framework/Versions/A/Security|--link /System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation|${ok}"
  "unsigned-arm64|--unsigned||the arm64 slice has no code signature \\(LC_CODE_SIGNATURE\\)"
  "changed-after-signing|--tampered||the arm64 slice's code signature is broken: its code does not match its signature from page 3 on"
  "x86_64-changed-after-signing||--tampered|the x86_64 slice's code signature is broken"
  "no-build-version|--version-min 11.0||the arm64 slice has no LC_BUILD_VERSION. it must say minos 11.0"
  "other-minimum|--minos 12.0||the arm64 slice's LC_BUILD_VERSION says minos 12.0. it must be 11.0"
  "other-patch-minimum||--minos 11.0.1|the x86_64 slice's LC_BUILD_VERSION says minos 11\\.0\\.1. it must be 11.0"
  "ios|--ios 11.0||the arm64 slice's LC_BUILD_VERSION is not one for macOS"
  "build-machine-library||--link /home/builder/lib/libssl.3.dylib|the x86_64 slice links /home/builder/lib/libssl.3.dylib, which is neither in /usr/lib nor"
  "rpath-library|--link @rpath/libjson.dylib||the arm64 slice links @rpath/libjson.dylib, which is neither in /usr/lib nor"
  "other-framework|--link /System/Library/Frameworks/AppKit.framework/Versions/C/AppKit||links /System/Library/Frameworks/AppKit.framework/Versions/C/AppKit, which is neither in /usr/lib nor"
  "escaping-path|--link /usr/lib/../../opt/lib/libz.dylib||links /usr/lib/../../opt/lib/libz.dylib, which is neither in /usr/lib nor"
  "build-machine-rpath||--rpath /work/build/lib|the x86_64 slice searches /work/build/lib for libraries \\(LC_RPATH\\)")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 arm64)
  list(GET fields 2 x86_64)
  list(GET fields 3 expected)
  foreach(arch arm64 x86_64)
    separate_arguments(options UNIX_COMMAND "${${arch}}")
    execute_process(COMMAND ${FIXTURE} ${WORK}/${name}-${arch} ${arch} ${options}
      RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${name}: macho_fixture ${arch} ${${arch}} failed (${status})")
    endif()
  endforeach()
  execute_process(COMMAND ${LIPO} -create ${WORK}/${name}-arm64 ${WORK}/${name}-x86_64
    -output ${WORK}/${name} RESULT_VARIABLE status ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${name}: lipo -create failed (${status}): ${out}")
  endif()
  execute_process(COMMAND ${JUDGE} 11.0 ${WORK}/${name} RESULT_VARIABLE status
    OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expected STREQUAL ok)
    set(wanted 0)
  else()
    set(wanted 1)
  endif()
  if(NOT status EQUAL wanted OR NOT out MATCHES "${expected}")
    message(FATAL_ERROR "${name}: expected exit ${wanted} and ${expected}; got ${status}:\n${out}")
  endif()
  # One fault, one line: a binary with a fault is not also said to be ok.
  if(wanted EQUAL 1 AND out MATCHES ": ok ")
    message(FATAL_ERROR "${name}: a faulty binary is also called ok:\n${out}")
  endif()
endforeach()

# A thin binary is not a universal one, whatever it holds.
execute_process(COMMAND ${JUDGE} 11.0 ${WORK}/good-arm64 RESULT_VARIABLE status
  OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 1 OR NOT out MATCHES "has no x86_64 slice \\(slices: arm64\\)")
  message(FATAL_ERROR "thin arm64: expected the missing x86_64 slice; got ${status}:\n${out}")
endif()
# Several binaries: each judged, the faulty one failing the whole.
execute_process(COMMAND ${JUDGE} 11.0 ${WORK}/good ${WORK}/unsigned-arm64 ${WORK}/system-libraries
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX MATCHALL ": ok " oks "${out}")
list(LENGTH oks count)
if(NOT status EQUAL 1 OR NOT count EQUAL 2)
  message(FATAL_ERROR "three binaries, one faulty: expected exit 1 and two ok; got ${status}:\n${out}")
endif()
