# Installation: `cmake --install <build> [--prefix <dir>]` puts into the prefix
#   lib/        libqormonitorguestapi.so.<version>, the SONAME link .so.1 and the development link .so
#   include/qormonitorguestapi/   the public headers (the eight functions, records, error codes, version)
#   bin/        qor-host-sim, the host server peer, when the build has it
#   lib/cmake/QorMonitorGuestApi/ the CMake package: find_package(QorMonitorGuestApi) gives the imported
#               target QorMonitorGuestApi::qormonitorguestapi
#   lib/pkgconfig/qormonitorguestapi.pc
#   share/qormonitorguestapi/wireshark/qor_monitor.lua   the Wireshark dissector of the wire protocol,
#               and again in lib/wireshark/plugins, where a Wireshark of the same prefix loads it
#   share/doc/QorMonitorGuestApi/  README.md, protocol.md and CHANGELOG.md
#   share/man/  the manual pages qor-host-sim(1) and libqormonitorguestapi(3)
# Both package files locate the prefix relative to themselves, so an installed tree can be moved.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QOR_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qormonitorguestapi)
set(QOR_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QorMonitorGuestApi)

# The headers that a guest includes: the public header and everything it includes, and the header of the
# two exported string-encryption helpers; nothing internal.
set(QOR_PUBLIC_HEADERS
  ${PROJECT_SOURCE_DIR}/api/host_guest/qor_monitor_guest_api.h
  ${PROJECT_SOURCE_DIR}/api/host_guest/qor_string_encrypt.h
  ${PROJECT_SOURCE_DIR}/include/host/qor_monitor_api_struct_common.h
  ${PROJECT_SOURCE_DIR}/api/include/qor_api_error.h
  ${PROJECT_SOURCE_DIR}/api/include/qor_api_version.h
  ${PROJECT_SOURCE_DIR}/include/qor_base.h
  ${PROJECT_SOURCE_DIR}/include/qor_errno_base.h)

# The same name in the build tree as in an installed tree, so in-tree users link what consumers link.
add_library(QorMonitorGuestApi::qormonitorguestapi ALIAS qormonitorguestapi)
target_include_directories(qormonitorguestapi INTERFACE $<INSTALL_INTERFACE:${QOR_INSTALL_INCLUDEDIR}>)

install(TARGETS qormonitorguestapi EXPORT QorMonitorGuestApiTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development)
install(FILES ${QOR_PUBLIC_HEADERS} DESTINATION ${QOR_INSTALL_INCLUDEDIR} COMPONENT development)

if(TARGET qor-host-sim)
  install(TARGETS qor-host-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/qor-host-sim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT tools)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/libqormonitorguestapi.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
  COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/qor_monitor.lua
  DESTINATION ${CMAKE_INSTALL_DATADIR}/qormonitorguestapi/wireshark COMPONENT tools)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)

install(EXPORT QorMonitorGuestApiTargets
  NAMESPACE QorMonitorGuestApi::
  DESTINATION ${QOR_INSTALL_CMAKEDIR}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QorMonitorGuestApiConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QorMonitorGuestApiConfig.cmake
  INSTALL_DESTINATION ${QOR_INSTALL_CMAKEDIR}
  PATH_VARS QOR_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QorMonitorGuestApiConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/QorMonitorGuestApiConfig.cmake
  ${PROJECT_BINARY_DIR}/QorMonitorGuestApiConfigVersion.cmake
  DESTINATION ${QOR_INSTALL_CMAKEDIR}
  COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own folder (${pcfiledir}) unless the library
# folder is an absolute path, in which case the configured prefix is written as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(QOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QOR_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH qor_pc_up "/qor/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/qor")
  string(REGEX REPLACE "/$" "" qor_pc_up "${qor_pc_up}")
  set(QOR_PC_PREFIX "\${pcfiledir}/${qor_pc_up}")
  set(QOR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${QOR_INSTALL_INCLUDEDIR}")
  set(QOR_PC_INCLUDEDIR "${QOR_INSTALL_INCLUDEDIR}")
else()
  set(QOR_PC_INCLUDEDIR "\${prefix}/${QOR_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/qormonitorguestapi.pc.in
  ${PROJECT_BINARY_DIR}/qormonitorguestapi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qormonitorguestapi.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# Wireshark plug-in folder.
include(${CMAKE_CURRENT_LIST_DIR}/QorWiresharkPlugin.cmake)
