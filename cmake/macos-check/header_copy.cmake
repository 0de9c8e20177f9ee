# lanternfold_copy_host_headers(<folder>...): copies header folders of header-only libraries
# from the Linux host into the build folder and returns that include folder in
# LANTERNFOLD_MACOS_INCLUDE_DIR. The copy stands alone, so the macOS compile never sees the
# host's C library headers beside them.
set(LANTERNFOLD_HOST_INCLUDE_DIR /usr/include CACHE PATH
    "Where the macOS check takes the headers of nlohmann/json and GoogleTest from")

function(lanternfold_copy_host_headers)
  set(into ${CMAKE_BINARY_DIR}/macos-check/include)
  foreach(folder IN LISTS ARGN)
    if(NOT IS_DIRECTORY ${LANTERNFOLD_HOST_INCLUDE_DIR}/${folder})
      message(FATAL_ERROR "No ${LANTERNFOLD_HOST_INCLUDE_DIR}/${folder}: install the library on the host")
    endif()
    file(COPY ${LANTERNFOLD_HOST_INCLUDE_DIR}/${folder} DESTINATION ${into})
  endforeach()
  set(LANTERNFOLD_MACOS_INCLUDE_DIR ${into} PARENT_SCOPE)
endfunction()
