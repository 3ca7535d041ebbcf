# The public header from C: a C99 guest program that includes only the public header, is compiled by the
# C compiler with strict warnings and links only the shared library, then runs as a test.
add_executable(c_header_guest ${CMAKE_CURRENT_SOURCE_DIR}/c_api/c_guest.c)
set_target_properties(c_header_guest PROPERTIES
  C_STANDARD 99
  C_STANDARD_REQUIRED ON
  C_EXTENSIONS OFF
  BUILD_RPATH ${CMAKE_BINARY_DIR})
target_compile_options(c_header_guest PRIVATE -Wall -Wextra -Werror -Wpedantic -Wstrict-prototypes)
# The shared library's public folders, plus the one that holds the definitions shared by all components.
target_include_directories(c_header_guest PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(c_header_guest PRIVATE qormonitorguestapi)
add_test(NAME CHeader.GuestInC99 COMMAND c_header_guest WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
set_tests_properties(CHeader.GuestInC99 PROPERTIES LABELS unit TIMEOUT 60)
