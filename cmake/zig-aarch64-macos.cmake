# macOS on Apple silicon, cross-compiled with Zig; see zig-macos.cmake.
set(LANTERNFOLD_ZIG_TARGET aarch64-macos)
set(LANTERNFOLD_ZIG_PROCESSOR arm64)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
