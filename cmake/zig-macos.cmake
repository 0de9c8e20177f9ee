# Cross-compiles the macOS build on Linux with Zig 0.11 (cmake/zig, installed by
# scripts/macos-check), against the Apple libc headers Zig bundles. Used through
# zig-aarch64-macos.cmake or zig-x86_64-macos.cmake, which set LANTERNFOLD_ZIG_TARGET.
#
# Zig has no Security or CoreFoundation, and there is no GoogleTest built for macOS here:
# cmake/macos-check holds the smallest declarations and link stubs the build needs, and
# packages that give nlohmann/json and GoogleTest as private copies of their headers. None of
# it is seen by a build on a real Mac.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR ${LANTERNFOLD_ZIG_PROCESSOR})

set(_zig ${CMAKE_CURRENT_LIST_DIR}/zig)
set(CMAKE_CXX_COMPILER ${_zig}/${LANTERNFOLD_ZIG_TARGET}-c++)
set(CMAKE_AR ${_zig}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_zig}/ranlib CACHE FILEPATH "")
# Zig picks the SDK and the architecture from its target; CMake's -isysroot and -arch would
# only confuse it.
set(CMAKE_OSX_SYSROOT "" CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")

set(_check ${CMAKE_CURRENT_LIST_DIR}/macos-check)
# Stand-ins for Security and CoreFoundation: headers and link stubs in framework form.
set(CMAKE_CXX_FLAGS_INIT "-F${_check}/Frameworks")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-F${_check}/Frameworks")

# Packages come only from the check's own prefix, never from the Linux system.
set(CMAKE_FIND_ROOT_PATH ${_check}/prefix)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)

# No GoogleTest libraries exist for macOS here: the tests are compiled, not linked.
set(LANTERNFOLD_TESTS_COMPILE_ONLY ON CACHE BOOL "")
