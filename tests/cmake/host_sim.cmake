# The host server simulator as a test fixture: the driver in tests/support (host_sim_process) starts the
# program the build made, and every test program that links the support library gets it built first.
target_compile_definitions(qor_test_support PUBLIC QOR_HOST_SIM_PATH="$<TARGET_FILE:qor-host-sim>")
add_dependencies(qor_test_support qor-host-sim)

# The simulator's byte-level pieces (frame cutter and reassembler, login string parser, MD5) are also
# tested directly.
if(TARGET test_host_sim_wire)
  target_sources(test_host_sim_wire PRIVATE ${PROJECT_SOURCE_DIR}/tools/host_sim/host_sim_wire.cpp)
  target_include_directories(test_host_sim_wire PRIVATE ${PROJECT_SOURCE_DIR}/tools/host_sim)
endif()
