# Reliability tests: the soak run and the leak check (the fuzz corpus replays register themselves in
# fuzz/CMakeLists.txt).

# The soak run: 2000 connect/disconnect cycles against qor-host-sim (a few seconds). Only with
# QOR_RUN_SOAK=1 in the environment (.ci/run sets it for its soak step, `ctest -L soak`); otherwise reported
# as skipped. The ordinary suite runs a short version (300 cycles).
if(TARGET test_soak)
  add_test(NAME soak.connect_cycles
    COMMAND sh -c "if [ \"\$QOR_RUN_SOAK\" = 1 ]; then exec \"$1\" --gtest_filter=Soak.*; else exit 77; fi"
            soak $<TARGET_FILE:test_soak>)
  set_tests_properties(soak.connect_cycles PROPERTIES
    LABELS soak ENVIRONMENT "QOR_SOAK_CYCLES=2000" SKIP_RETURN_CODE 77 TIMEOUT 400)
endif()

# Leak check: the fault-injection scenarios and a short soak under valgrind memcheck. Definite and
# indirect leaks fail; memory still reachable at exit (the API instance and the runtime context live for
# the whole process on purpose, and the runtime's threads still run) does not. Only with
# QOR_RUN_LEAKCHECK=1 (.ci/run's leak step, `ctest -L leak`); otherwise reported as skipped.
foreach(prog test_fault test_soak)
  if(TARGET ${prog})
    add_test(NAME leak.${prog}
      COMMAND sh -c "if [ \"\$QOR_RUN_LEAKCHECK\" = 1 ]; then exec valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect --error-exitcode=97 \"$1\"; else exit 77; fi"
              leak $<TARGET_FILE:${prog}>)
    set_tests_properties(leak.${prog} PROPERTIES LABELS leak SKIP_RETURN_CODE 77 TIMEOUT 600)
  endif()
endforeach()
