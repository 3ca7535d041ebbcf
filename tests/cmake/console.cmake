# The web console of qor-host-sim (label console):
#   ConsoleApi.*                 its JSON API and event stream over HTTP, against the C++ example guest
#   Console.BrowserSession       the page in headless Chromium (installed when absent; skipped, exit 77,
#                                when it cannot be)
if(TARGET qor-host-sim AND TARGET qor_cpp_guest)
  find_package(nlohmann_json 3 REQUIRED)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_executable(console_api_test ${CMAKE_CURRENT_SOURCE_DIR}/console/console_api_test.cpp)
  target_link_libraries(console_api_test PRIVATE qor_test_support GTest::gtest_main PkgConfig::CPP_HTTPLIB
    nlohmann_json::nlohmann_json)
  target_compile_definitions(console_api_test PRIVATE QOR_CPP_GUEST_PROGRAM="$<TARGET_FILE:qor_cpp_guest>")
  add_dependencies(console_api_test qor_cpp_guest qor-host-sim)
  gtest_discover_tests(console_api_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS console)

  add_test(NAME Console.BrowserSession
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/console/browser_test.sh ${CMAKE_BINARY_DIR}
      ${CMAKE_BINARY_DIR}/console-browser-test)
  set_tests_properties(Console.BrowserSession PROPERTIES
    LABELS console TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK qor_chromium_install)
endif()
