# Installs the build into a fresh prefix, checks that only the package's own files went there,
# then configures, builds and runs tests/install/consumer against that prefix alone, and checks
# that the installed stand-in finds its installed sample.
# -D: BUILD_DIR, CONFIG, CONSUMER_SOURCE, WORK, CXX, GENERATOR.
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
foreach(expected bin/lanternfold-bridge bin/lanternfold-doctor bin/lanternfold-workspace-standin
    share/lanternfold/sample-workspace.json include/lanternfold/agents/mailbox.h
    lib/cmake/LanternfoldMailbox/LanternfoldMailboxConfig.cmake)
  if(NOT EXISTS ${prefix}/${expected})
    message(FATAL_ERROR "${expected} was not installed")
  endif()
endforeach()
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(file IN LISTS installed)
  if(file MATCHES "test|kit|gtest|gmock|fuzz|bench" OR
     (file MATCHES "\\.(h|hpp)$" AND NOT file MATCHES "^include/lanternfold/"))
    message(FATAL_ERROR "installed what is not part of the package: ${file}")
  endif()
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

# The installed stand-in reads the installed sample, not the one in the sources: made unreadable
# here, the installed one is what the stand-in must complain about.
file(WRITE ${prefix}/share/lanternfold/sample-workspace.json "{}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LANTERNFOLD_KEY=consumer-test
    ${prefix}/bin/lanternfold-workspace-standin --home ${WORK}/home
  RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_VARIABLE out TIMEOUT 60)
if(status EQUAL 0 OR NOT err MATCHES "share/lanternfold/sample-workspace\\.json")
  message(FATAL_ERROR "the installed stand-in did not read its installed sample (${status}):\n${err}${out}")
endif()
