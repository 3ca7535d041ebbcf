# The scriptable test guest: a program that uses the shared library only through its public header. The
# scenario tests copy it into a fresh folder per scenario, beside its own config.ini and log folder.
add_executable(qor-test-guest ${CMAKE_CURRENT_SOURCE_DIR}/guest/qor_test_guest.cpp)
target_include_directories(qor-test-guest PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(qor-test-guest PRIVATE qormonitorguestapi Threads::Threads ${CMAKE_DL_LIBS})
set_target_properties(qor-test-guest PROPERTIES
  BUILD_RPATH "${CMAKE_BINARY_DIR}"
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/guest)

# The scenario helper of the support library starts this program.
target_compile_definitions(qor_test_support PUBLIC QOR_TEST_GUEST_PROGRAM="$<TARGET_FILE:qor-test-guest>")
add_dependencies(qor_test_support qor-test-guest)
