# GoogleTest for the macOS check: a private copy of the host's headers and no libraries, so
# test sources compile for macOS but are not linked (LANTERNFOLD_TESTS_COMPILE_ONLY).
include(${CMAKE_CURRENT_LIST_DIR}/../../../../header_copy.cmake)
if(NOT TARGET GTest::gtest)
  lanternfold_copy_host_headers(gtest gmock)
  foreach(_library gtest gtest_main gmock gmock_main)
    add_library(GTest::${_library} INTERFACE IMPORTED)
    set_target_properties(GTest::${_library} PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES ${LANTERNFOLD_MACOS_INCLUDE_DIR})
  endforeach()
endif()
