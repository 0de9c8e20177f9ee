# macOS on Intel, cross-compiled with Zig; see zig-macos.cmake.
set(LANTERNFOLD_ZIG_TARGET x86_64-macos)
set(LANTERNFOLD_ZIG_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
