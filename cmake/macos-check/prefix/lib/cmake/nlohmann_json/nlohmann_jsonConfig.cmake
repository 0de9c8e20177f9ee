# nlohmann/json for the macOS check: a private copy of the host's headers.
include(${CMAKE_CURRENT_LIST_DIR}/../../../../header_copy.cmake)
if(NOT TARGET nlohmann_json::nlohmann_json)
  lanternfold_copy_host_headers(nlohmann)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${LANTERNFOLD_MACOS_INCLUDE_DIR})
endif()
