# A plug-in host in C that loads the shared library with dlopen and unloads it with dlclose while the
# library's threads run. It links only the loader, never the library itself (which would keep it loaded);
# the scenario test copies it beside a config.ini and hands it the library's path.
add_executable(qor-unload-guest ${CMAKE_CURRENT_SOURCE_DIR}/unload/unload_guest.c)
set_target_properties(qor-unload-guest PROPERTIES
  C_STANDARD 99
  C_STANDARD_REQUIRED ON
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/unload)
target_include_directories(qor-unload-guest PRIVATE
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/include/host ${PROJECT_SOURCE_DIR}/api/host_guest
  ${PROJECT_SOURCE_DIR}/api/include)
target_link_libraries(qor-unload-guest PRIVATE ${CMAKE_DL_LIBS})
add_dependencies(qor-unload-guest qormonitorguestapi)
if(TARGET test_guest_unload)
  target_compile_definitions(test_guest_unload PRIVATE
    QOR_UNLOAD_GUEST_PROGRAM="$<TARGET_FILE:qor-unload-guest>"
    QOR_GUEST_LIBRARY="$<TARGET_FILE:qormonitorguestapi>")
  add_dependencies(test_guest_unload qor-unload-guest)
endif()
