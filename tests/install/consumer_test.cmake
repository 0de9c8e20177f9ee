# Installs the build into a fresh prefix and checks it against the table of installed files in
# the README's Installing section, both ways, and that no installed text names a header that is
# not there; then configures, builds and runs tests/install/consumer and the README's own
# consumer example (its ```cmake and ```cpp blocks) against that prefix alone, and checks that
# the installed stand-in finds its installed sample.
# -D: BUILD_DIR, CONFIG, CONSUMER_SOURCE, README, WORK, CXX, GENERATOR.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/readme_install.cmake)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
endfunction()

set(config)
if(CONFIG)
  set(config --config ${CONFIG})
endif()
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/home)

run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} ${config} --prefix ${prefix})
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(file IN LISTS installed)
  if(file MATCHES "test|kit|gtest|gmock|fuzz|bench" OR
     (file MATCHES "\\.(h|hpp)$" AND NOT file MATCHES "^include/lanternfold/"))
    message(FATAL_ERROR "installed what is not part of the package: ${file}")
  endif()
endforeach()

readme_install_section(${README} section)
readme_installed_paths("${section}" listed)
set(unlisted ${installed})
foreach(path IN LISTS listed)
  if(path MATCHES "/$")
    set(under ${installed})
    list(FILTER under INCLUDE REGEX "^${path}")
    list(FILTER unlisted EXCLUDE REGEX "^${path}")
    if(NOT under)
      message(FATAL_ERROR "the README lists ${path}, but nothing was installed there")
    endif()
  elseif(NOT path IN_LIST installed)
    message(FATAL_ERROR "the README lists ${path}, but it was not installed")
  else()
    list(REMOVE_ITEM unlisted ${path})
  endif()
endforeach()
if(unlisted)
  list(JOIN unlisted "\n  " unlisted)
  message(FATAL_ERROR "installed, but not in the README's table of installed files:\n  ${unlisted}")
endif()

# Every header of this package an installed text names (an #include, or a comment saying what
# to include) is there by that path under the include folder.
file(GLOB_RECURSE texts ${prefix}/include/* ${prefix}/lib/cmake/*)
foreach(text IN LISTS texts)
  file(STRINGS ${text} lines REGEX "(agents|platform)/[a-z_]+\\.h")
  foreach(line IN LISTS lines)
    string(REGEX MATCHALL "[a-z_/]*(agents|platform)/[a-z_]+\\.h" named "${line}")
    foreach(header IN LISTS named)
      if(NOT EXISTS ${prefix}/include/${header})
        file(RELATIVE_PATH where ${prefix} ${text})
        message(FATAL_ERROR "${where} names ${header}, which is not in the prefix's include folder:\n${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

# The consumer sees the prefix only, not this build tree or its sources.
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_SOURCE} -B ${WORK}/build
  -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK}/build ${config})
find_program(consumer mailbox_consumer PATHS ${WORK}/build ${WORK}/build/${CONFIG} NO_DEFAULT_PATH
  REQUIRED)
execute_process(COMMAND ${consumer} ${prefix}/bin/lanternfold-bridge ${WORK}/home
  RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the consumer failed (${status})")
endif()

# The README's example as written: its CMake block is the project, its C++ block the source
# file the block's add_executable names; it runs once in an empty HOME.
readme_fenced_block("${section}" cmake project)
readme_fenced_block("${section}" cpp source)
if(NOT project MATCHES "add_executable\\(([A-Za-z_-]+) ([A-Za-z_.-]+)\\)")
  message(FATAL_ERROR "the README's ```cmake block adds no executable of one source:\n${project}")
endif()
set(example ${CMAKE_MATCH_1})
file(WRITE ${WORK}/example/CMakeLists.txt "${project}")
file(WRITE ${WORK}/example/${CMAKE_MATCH_2} "${source}")
file(MAKE_DIRECTORY ${WORK}/example-home)
run("configuring the README's example" ${CMAKE_COMMAND} -S ${WORK}/example -B ${WORK}/example-build
  -G ${GENERATOR} -DCMAKE_BUILD_TYPE=${CONFIG} -DCMAKE_CXX_COMPILER=${CXX}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("building the README's example" ${CMAKE_COMMAND} --build ${WORK}/example-build ${config})
find_program(example_program ${example} PATHS ${WORK}/example-build ${WORK}/example-build/${CONFIG}
  NO_DEFAULT_PATH REQUIRED)
run("running the README's example" ${CMAKE_COMMAND} -E env HOME=${WORK}/example-home
  ${example_program})

# The installed stand-in reads the installed sample, not the one in the sources: made unreadable
# here, the installed one is what the stand-in must complain about.
file(WRITE ${prefix}/share/lanternfold/sample-workspace.json "{}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LANTERNFOLD_KEY=consumer-test
    ${prefix}/bin/lanternfold-workspace-standin --home ${WORK}/home
  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_VARIABLE out TIMEOUT 60)
if(status EQUAL 0 OR NOT err MATCHES "share/lanternfold/sample-workspace\\.json")
  message(FATAL_ERROR "the installed stand-in did not read its installed sample (${status}):\n${err}${out}")
endif()
