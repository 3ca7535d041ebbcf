# Configures the consumer project SOURCE_DIR in a fresh WORK_DIR against the installed PREFIX, finding
# the library through VIA (find_package or pkg_config), builds it and runs its C and C++ guests.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${what}:\n${out}${err}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc})")
  endif()
endfunction()

set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=Debug -DQOR_CONSUMER_VIA=${VIA})
if(EXTRA_FLAGS)
  list(APPEND configure "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
endif()
if(VIA STREQUAL "find_package")
  # Only the prefix tells CMake where the package is; no hint that points into the source tree.
  list(APPEND configure -DCMAKE_PREFIX_PATH=${PREFIX})
  run("configure (find_package)" ${configure})
else()
  run("configure (pkg-config)" ${CMAKE_COMMAND} -E env
    PKG_CONFIG_PATH=${PREFIX}/${LIBDIR}/pkgconfig ${configure})
endif()
run("build" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
# The guests find the library through the run path of the installed prefix, not LD_LIBRARY_PATH.
run("C guest" ${WORK_DIR}/build/consumer_c)
run("C++ guest" ${WORK_DIR}/build/consumer_cpp)

if(VIA STREQUAL "pkg_config")
  # The same C guest built as a Makefile would build it: the compiler with pkg-config's flags, no CMake.
  find_program(PKG_CONFIG pkg-config REQUIRED)
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --cflags qormonitorguestapi OUTPUT_VARIABLE cflags
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${PKG_CONFIG} --libs qormonitorguestapi OUTPUT_VARIABLE libs
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${PKG_CONFIG} --variable=libdir qormonitorguestapi OUTPUT_VARIABLE libdir
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
  run("C guest with the compiler and pkg-config" ${C_COMPILER} -std=c99 -Wall -Wextra -Werror ${extra}
    ${cflags} ${SOURCE_DIR}/consumer.c ${libs} -Wl,-rpath,${libdir} -o ${WORK_DIR}/consumer_c_plain)
  run("C guest (compiler and pkg-config)" ${WORK_DIR}/consumer_c_plain)
endif()
