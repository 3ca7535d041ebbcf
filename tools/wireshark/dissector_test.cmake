# The dissector's test (label dissector), included by the test suite: it decodes a capture of
# hand-encoded bytes with tshark and is skipped (exit code 77) when tshark cannot be installed.
add_test(NAME Dissector.DecodesASession
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_dissector.sh ${CMAKE_BINARY_DIR}/dissector-test)
set_tests_properties(Dissector.DecodesASession PROPERTIES
  LABELS dissector TIMEOUT 600 SKIP_RETURN_CODE 77)
