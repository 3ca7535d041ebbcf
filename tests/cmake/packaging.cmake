# Packaging checks (label install): the manual pages of the installed prefix render with man -l, the
# Debian packages that dpkg-buildpackage builds are split, lintian-clean and build the consumers, and
# the exported interface matches the ABI record in the repository. Each skips (exit 77) when the Debian
# tools it needs cannot be installed.
if(TARGET qor-host-sim)
  add_test(NAME Packaging.ManPagesRender
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/test_man.sh ${QOR_INSTALL_TEST_PREFIX}
      ${CMAKE_INSTALL_MANDIR} ${CMAKE_INSTALL_BINDIR} ${CMAKE_BINARY_DIR}/man-test)
  set_tests_properties(Packaging.ManPagesRender PROPERTIES
    LABELS install TIMEOUT 300 SKIP_RETURN_CODE 77 FIXTURES_REQUIRED qor_installed_prefix
    RESOURCE_LOCK qor_apt_install)
endif()

# The Debian packages from debian/ with dpkg-buildpackage (label deb as well, to run it alone:
# ctest -L deb). It builds only the library and the tool, so it costs about half a minute of compiling;
# the packages are built with Debian's flags whatever this build's, so sanitizer builds leave it out.
if(QOR_SANITIZE STREQUAL "")
  add_test(NAME Packaging.DebianPackages
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/test_deb.sh ${PROJECT_VERSION} ${CMAKE_BINARY_DIR}/deb-test
      -DGENERATOR=${CMAKE_GENERATOR} -DC_COMPILER=${CMAKE_C_COMPILER} -DCXX_COMPILER=${CMAKE_CXX_COMPILER})
  set_tests_properties(Packaging.DebianPackages PROPERTIES
    LABELS "install;deb" TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK qor_apt_install)
endif()

add_test(NAME Packaging.AbiMatchesTheRecord
  COMMAND bash ${PROJECT_SOURCE_DIR}/tests/packaging/test_abi.sh $<TARGET_FILE:qormonitorguestapi>
    ${CMAKE_BINARY_DIR}/abi-test)
set_tests_properties(Packaging.AbiMatchesTheRecord PROPERTIES
  LABELS install TIMEOUT 300 SKIP_RETURN_CODE 77 RESOURCE_LOCK qor_apt_install)
