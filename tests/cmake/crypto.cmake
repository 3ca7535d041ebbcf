# Terminal identification on interface lists this machine does not have: the test program runs inside a
# network namespace of its own (unshare -rn), where it may add addresses to its private loopback
# interface. Skipped where user and network namespaces or the ip command are unavailable.
add_test(NAME MachineInfoNetns.InPrivateNetworkNamespace
  COMMAND sh -c "command -v ip >/dev/null && unshare -rn true 2>/dev/null || exit 77; \
exec unshare -rn sh -c 'ip link set lo up && QOR_TEST_NETNS=1 exec \"$0\" --gtest_filter=MachineInfoNetns.*' \"$0\""
    $<TARGET_FILE:test_machine_info>)
set_tests_properties(MachineInfoNetns.InPrivateNetworkNamespace PROPERTIES
  LABELS unit TIMEOUT 60 SKIP_RETURN_CODE 77)
