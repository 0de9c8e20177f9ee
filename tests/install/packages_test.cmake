# Makes the .tar.gz and the two .deb packages from the build and checks what each holds and
# that the Debian dependencies are there: computed ones for the binaries, nlohmann-json3-dev for
# the development files. -D: BUILD_DIR, CONFIG, WORK.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

# expect(<text> <regex> <what>): fails unless the text matches.
function(expect text regex what)
  if(NOT text MATCHES "${regex}")
    message(FATAL_ERROR "${what}: expected ${regex} in\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
set(config)
if(CONFIG)
  set(config -C ${CONFIG})
endif()
run("cpack" cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK} ${config})

file(GLOB runtime ${WORK}/lanternfold-bridge_*.deb)
file(GLOB dev ${WORK}/lanternfold-bridge-dev_*.deb)
file(GLOB archive ${WORK}/lanternfold-bridge-*.tar.gz)
if(NOT runtime OR NOT dev OR NOT archive)
  file(GLOB made ${WORK}/*)
  message(FATAL_ERROR "expected a runtime .deb, a dev .deb and a .tar.gz; made: ${made} (the "
    ".deb packages need dpkg-dev and file when the build is configured)")
endif()

run("dpkg-deb -f" dpkg-deb -f ${runtime} Depends)
expect("${out}" "libc6" "the runtime package's dependencies")
run("dpkg-deb -c" dpkg-deb -c ${runtime})
expect("${out}" "\\./usr/bin/lanternfold-bridge\n" "the runtime package")
expect("${out}" "\\./usr/bin/lanternfold-doctor\n" "the runtime package")
expect("${out}" "\\./usr/bin/lanternfold-workspace-standin\n" "the runtime package")
expect("${out}" "\\./usr/share/lanternfold/sample-workspace.json\n" "the runtime package")
if(out MATCHES "/include/|\\.a\n")
  message(FATAL_ERROR "the runtime package holds development files:\n${out}")
endif()

run("dpkg-deb -f" dpkg-deb -f ${dev} Depends)
expect("${out}" "nlohmann-json3-dev" "the dev package's dependencies")
run("dpkg-deb -c" dpkg-deb -c ${dev})
expect("${out}" "\\./usr/include/lanternfold/agents/mailbox.h\n" "the dev package")
expect("${out}" "/cmake/LanternfoldMailbox/LanternfoldMailboxConfig.cmake\n" "the dev package")
expect("${out}" "liblanternfold_mailbox\\.a\n" "the dev package")

run("tar" ${CMAKE_COMMAND} -E tar tzf ${archive})
expect("${out}" "/bin/lanternfold-bridge\n" "the .tar.gz")
expect("${out}" "/bin/lanternfold-doctor\n" "the .tar.gz")
expect("${out}" "/include/lanternfold/agents/mailbox.h\n" "the .tar.gz")
