# Packaging checks (label install): the manual pages of the installed prefix render with man -l, the
# Debian package that cpack builds holds what it must and builds the C consumer, and the exported
# interface matches the ABI record in the repository. Each skips (exit 77) when the Debian tools it
# needs cannot be installed.
if(TARGET qor-host-sim)
  add_test(NAME Packaging.ManPagesRender
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/test_man.sh ${QOR_INSTALL_TEST_PREFIX}
      ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_BINDIR} ${CMAKE_BINARY_DIR}/man-test)
  set_tests_properties(Packaging.ManPagesRender PROPERTIES
    LABELS install TIMEOUT 300 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED qor_installed_prefix
    RESOURCE_LOCK qor_apt_install)
endif()

add_test(NAME Packaging.DebianPackage
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/test_deb.sh ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/deb-test
    -DGENERATOR=${CMAKE_GENERATOR} -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DEXTRA_FLAGS=${qor_consumer_flags})
set_tests_properties(Packaging.DebianPackage PROPERTIES LABELS install TIMEOUT 300 SKIP_RETURN_CODE 77)

add_test(NAME Packaging.AbiMatchesTheRecord
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/test_abi.sh $<TARGET_FILE:qormonitorguestapi>
    ${CMAKE_BINARY_DIR}/abi-test)
set_tests_properties(Packaging.AbiMatchesTheRecord PROPERTIES
  LABELS install TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK qor_apt_install)
