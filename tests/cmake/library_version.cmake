# GetLibraryVersion before anything else: a C guest copied into a folder of its own, beside a config.ini,
# asks the version from eight threads at once and checks that no start-up ran (no log folder, no
# thread), then that another function's start-up is seen by the same checks.
add_executable(qor-version-guest ${CMAKE_CURRENT_SOURCE_DIR}/version/version_guest.c)
set_target_properties(qor-version-guest PROPERTIES
  C_STANDARD 99
  C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF
  BUILD_RPATH ${CMAKE_BINARY_DIR}
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/version)
target_compile_options(qor-version-guest PRIVATE -Wall -Wextra -Werror -Wpedantic -Wstrict-prototypes)
target_include_directories(qor-version-guest PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(qor-version-guest PRIVATE qormonitorguestapi Threads::Threads)
add_test(NAME LibraryVersion.BeforeAnyOtherCallFromEightThreads
  COMMAND bash -c "set -e; rm -rf \"$1\"; mkdir -p \"$1\"; cp \"$0\" \"$1/\"; printf 'LOG_LEVEL=5\\n' >\"$1/config.ini\"; \"$1/qor-version-guest\" \"$2\""
    $<TARGET_FILE:qor-version-guest> ${CMAKE_BINARY_DIR}/version-guest-test ${PROJECT_VERSION})
set_tests_properties(LibraryVersion.BeforeAnyOtherCallFromEightThreads PROPERTIES
  LABELS unit TIMEOUT 60)
