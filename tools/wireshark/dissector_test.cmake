# The dissector's tests (label dissector), included by the test suite. Both are skipped (exit code 77)
# when tshark cannot be installed; the live one also when the loopback interface cannot be captured.
#   Dissector.DecodesASession       a capture of hand-encoded bytes, field by field
#   Dissector.DecodesALiveSession   a loopback capture of the C++ example guest against qor-host-sim
#   Dissector.FoundWhereInstalled   cmake --install puts it where a Wireshark of that prefix loads it
add_test(NAME Dissector.DecodesASession
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_dissector.sh ${CMAKE_BINARY_DIR}/dissector-test)
set_tests_properties(Dissector.DecodesASession PROPERTIES
  LABELS dissector TIMEOUT 600 SKIP_RETURN_CODE 77 RESOURCE_LOCK qor_apt_install)
if(TARGET qor-host-sim AND TARGET qor_cpp_guest)
  add_test(NAME Dissector.DecodesALiveSession
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_dissector_live.sh ${CMAKE_BINARY_DIR}
      ${CMAKE_BINARY_DIR}/dissector-live-test)
  set_tests_properties(Dissector.DecodesALiveSession PROPERTIES
    LABELS dissector TIMEOUT 600 SKIP_RETURN_CODE 77 RESOURCE_LOCK qor_apt_install)
endif()
include(GNUInstallDirs)
add_test(NAME Dissector.FoundWhereInstalled
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_dissector_install.sh ${CMAKE_BINARY_DIR}
    ${CMAKE_BINARY_DIR}/dissector-install-test ${CMAKE_INSTALL_LIBDIR})
set_tests_properties(Dissector.FoundWhereInstalled PROPERTIES
  LABELS dissector TIMEOUT 600 SKIP_RETURN_CODE 77 RESOURCE_LOCK qor_apt_install)
