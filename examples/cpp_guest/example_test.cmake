# The C++ example guest's test, included by the test suite: the guest against qor-host-sim.
if(TARGET qor-host-sim)
  add_test(NAME Example.CppGuestAgainstHostSim
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_cpp_guest.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/cpp-guest-test)
  set_tests_properties(Example.CppGuestAgainstHostSim PROPERTIES LABELS example TIMEOUT 120)
endif()
