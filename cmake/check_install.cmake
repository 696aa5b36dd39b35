# Fails unless `cmake --install` of the build folder puts the built program,
# and nothing else, in <prefix>/bin/orvo, executable.
# Usage: cmake -DBUILD_DIR=<build folder> -DBINARY=<built orvo> -DPREFIX=<empty folder to use>
#        -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} --prefix ${PREFIX} failed:\n${out}")
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/*")
if(NOT installed STREQUAL "bin/orvo")
  message(FATAL_ERROR "the install put [${installed}] in ${PREFIX}, not bin/orvo alone")
endif()
file(SHA256 "${BINARY}" built)
file(SHA256 "${PREFIX}/bin/orvo" copied)
if(NOT built STREQUAL copied)
  message(FATAL_ERROR "${PREFIX}/bin/orvo differs from ${BINARY}")
endif()
# Executable, as `orvo` typed at a prompt needs it.
execute_process(COMMAND test -x "${PREFIX}/bin/orvo" RESULT_VARIABLE not_executable)
if(not_executable)
  message(FATAL_ERROR "${PREFIX}/bin/orvo is not executable")
endif()
file(REMOVE_RECURSE "${PREFIX}")
