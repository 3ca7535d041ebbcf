# Installation and an out-of-tree consumer: `cmake --install` into a temporary prefix inside the build
# folder, then a separate CMake project (tests/consumer) with a C and a C++ guest is configured against
# that prefix twice, once through find_package(QorMonitorGuestApi) and once through pkg-config, built
# and run. The consumer build uses the same compilers, generator and sanitizer flags as this build.
include(GNUInstallDirs)
set(QOR_INSTALL_TEST_DIR ${CMAKE_BINARY_DIR}/install-test)
set(QOR_INSTALL_TEST_PREFIX ${QOR_INSTALL_TEST_DIR}/prefix)

set(qor_consumer_flags "")
if(QOR_SANITIZE STREQUAL "address")
  set(qor_consumer_flags "-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer")
elseif(QOR_SANITIZE STREQUAL "thread")
  set(qor_consumer_flags "-fsanitize=thread -fno-omit-frame-pointer")
endif()

add_test(NAME Install.IntoPrefix
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DPREFIX=${QOR_INSTALL_TEST_PREFIX}
    -DEXPECT_HOST_SIM=$<IF:$<TARGET_EXISTS:qor-host-sim>,1,0>
    -DLIBRARY_FILE=$<TARGET_FILE_NAME:qormonitorguestapi>
    -DLIBRARY_SONAME=$<TARGET_SONAME_FILE_NAME:qormonitorguestapi>
    -DLIBRARY_LINK=$<TARGET_LINKER_FILE_NAME:qormonitorguestapi>
    -DLIBDIR=${CMAKE_INSTALL_LIBDIR} -DINCLUDEDIR=${CMAKE_INSTALL_INCLUDEDIR} -DBINDIR=${CMAKE_INSTALL_BINDIR}
    -DDATADIR=${CMAKE_INSTALL_DATADIR} -DDOCDIR=${CMAKE_INSTALL_DOCDIR} -DMANDIR=${CMAKE_INSTALL_MANDIR}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/install_check.cmake)
set_tests_properties(Install.IntoPrefix PROPERTIES
  LABELS install TIMEOUT 120 FIXTURES_SETUP qor_installed_prefix)

foreach(via find_package pkg_config)
  add_test(NAME Install.Consumer.${via}
    COMMAND ${CMAKE_COMMAND}
      -DVIA=${via}
      -DPREFIX=${QOR_INSTALL_TEST_PREFIX}
      -DSOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/consumer
      -DWORK_DIR=${QOR_INSTALL_TEST_DIR}/consumer-${via}
      -DGENERATOR=${CMAKE_GENERATOR}
      -DC_COMPILER=${CMAKE_C_COMPILER}
      -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DEXTRA_FLAGS=${qor_consumer_flags}
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/consumer/build_and_run.cmake)
  set_tests_properties(Install.Consumer.${via} PROPERTIES
    LABELS install TIMEOUT 300 FIXTURES_REQUIRED qor_installed_prefix)
endforeach()

# The Wireshark dissector's test lives beside the dissector.
include(${PROJECT_SOURCE_DIR}/tools/wireshark/dissector_test.cmake)
# So does the C++ example guest's.
include(${PROJECT_SOURCE_DIR}/examples/cpp_guest/example_test.cmake)
