# The host server simulator as a test fixture: the driver in tests/support (host_sim_process) starts the
# program the build made, and every test program that links the support library gets it built first.
target_compile_definitions(qor_test_support PUBLIC QOR_HOST_SIM_PATH="$<TARGET_FILE:qor-host-sim>")
add_dependencies(qor_test_support qor-host-sim)
