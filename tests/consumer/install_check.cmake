# Installs the build folder BUILD_DIR into a fresh PREFIX and checks that the prefix holds what a guest
# needs: the library's real file with its SONAME and development links, the public headers, the CMake
# package, the pkg-config file and (when EXPECT_HOST_SIM is 1) the host server peer.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}\n${err}")
endif()

# LIBDIR, INCLUDEDIR, BINDIR, DATADIR, DOCDIR and MANDIR: the build's install folders, relative to the
# prefix.
set(lib ${PREFIX}/${LIBDIR})
set(failures "")
# expect(<what> <condition>...): records <what> when the condition of if() does not hold.
macro(expect what)
  if(NOT (${ARGN}))
    list(APPEND failures "${what}")
  endif()
endmacro()

# The real file and the two links: .so -> .so.1 -> .so.<version>.
expect("real file lib/${LIBRARY_FILE}" EXISTS ${lib}/${LIBRARY_FILE} AND NOT IS_SYMLINK ${lib}/${LIBRARY_FILE})
foreach(link ${LIBRARY_SONAME} ${LIBRARY_LINK})
  expect("symbolic link lib/${link}" IS_SYMLINK ${lib}/${link})
  if(IS_SYMLINK ${lib}/${link})
    file(REAL_PATH ${lib}/${link} target)
    file(REAL_PATH ${lib}/${LIBRARY_FILE} real)
    expect("lib/${link} resolves to ${LIBRARY_FILE}" "${target}" STREQUAL "${real}")
  endif()
endforeach()
if(IS_SYMLINK ${lib}/${LIBRARY_LINK})
  file(READ_SYMLINK ${lib}/${LIBRARY_LINK} dev_target)
  expect("development link points at the SONAME link" "${dev_target}" STREQUAL "${LIBRARY_SONAME}")
endif()

foreach(header qor_monitor_guest_api.h qor_monitor_api_struct_common.h qor_api_error.h qor_api_version.h
               qor_base.h qor_errno_base.h qor_string_encrypt.h)
  expect("header ${header}" EXISTS ${PREFIX}/${INCLUDEDIR}/qormonitorguestapi/${header})
endforeach()
# Only the public headers: nothing of the framework or the instance leaks into the prefix.
file(GLOB_RECURSE installed_headers RELATIVE ${PREFIX} ${PREFIX}/*.h)
list(LENGTH installed_headers header_count)
expect("exactly the seven public headers are installed (found: ${installed_headers})" header_count EQUAL 7)

foreach(file QorMonitorGuestApiConfig.cmake QorMonitorGuestApiConfigVersion.cmake
             QorMonitorGuestApiTargets.cmake)
  expect("CMake package file ${file}" EXISTS ${lib}/cmake/QorMonitorGuestApi/${file})
endforeach()
expect("pkg-config file" EXISTS ${lib}/pkgconfig/qormonitorguestapi.pc)
# libsodium comes in as a pkg-config module of its own, so a static link gets its flags from its .pc.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG AND EXISTS ${lib}/pkgconfig/qormonitorguestapi.pc)
  set(ENV{PKG_CONFIG_PATH} ${lib}/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --print-requires-private qormonitorguestapi
    OUTPUT_VARIABLE requires OUTPUT_STRIP_TRAILING_WHITESPACE)
  expect("pkg-config Requires.private is libsodium (got '${requires}')" "${requires}" STREQUAL "libsodium")
  execute_process(COMMAND ${PKG_CONFIG} --static --libs qormonitorguestapi OUTPUT_VARIABLE static_libs)
  expect("a static link through pkg-config gets -lsodium (got '${static_libs}')" static_libs MATCHES "-lsodium")
  execute_process(COMMAND ${PKG_CONFIG} --libs qormonitorguestapi OUTPUT_VARIABLE shared_libs)
  expect("a shared link through pkg-config needs only the library (got '${shared_libs}')"
    NOT shared_libs MATCHES "sodium")
endif()

foreach(doc README.md protocol.md CHANGELOG.md)
  expect("documentation ${doc}" EXISTS ${PREFIX}/${DOCDIR}/${doc})
endforeach()
expect("manual page libqormonitorguestapi(3)" EXISTS ${PREFIX}/${MANDIR}/man3/libqormonitorguestapi.3)
if(EXPECT_HOST_SIM)
  expect("manual page qor-host-sim(1)" EXISTS ${PREFIX}/${MANDIR}/man1/qor-host-sim.1)
endif()
expect("Wireshark dissector" EXISTS ${PREFIX}/${DATADIR}/qormonitorguestapi/wireshark/qor_monitor.lua)

if(EXPECT_HOST_SIM)
  expect("bin/qor-host-sim" EXISTS ${PREFIX}/${BINDIR}/qor-host-sim)
  if(EXISTS ${PREFIX}/${BINDIR}/qor-host-sim)
    execute_process(COMMAND ${PREFIX}/${BINDIR}/qor-host-sim --help RESULT_VARIABLE sim_rc
      OUTPUT_VARIABLE sim_out ERROR_VARIABLE sim_err)
    expect("the installed qor-host-sim runs (--help)" sim_rc EQUAL 0)
  endif()
endif()

# Installed programs and the library must not look for libraries in the build folder.
find_program(READELF readelf)
if(READELF)
  foreach(file ${lib}/${LIBRARY_FILE} ${PREFIX}/${BINDIR}/qor-host-sim)
    if(EXISTS ${file})
      execute_process(COMMAND ${READELF} -d ${file} OUTPUT_VARIABLE dynamic ERROR_QUIET)
      string(FIND "${dynamic}" "${BUILD_DIR}" at)
      expect("${file} has no run path into the build folder" at EQUAL -1)
    endif()
  endforeach()
endif()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "the installed prefix ${PREFIX} lacks:\n  ${text}")
endif()
message(STATUS "installed into ${PREFIX}: library, links, headers, CMake package, pkg-config file")
