# The Wireshark dissector where a Wireshark of the same prefix looks for Lua plug-ins, and the Debian
# package that `cpack -G DEB` builds from the installation (run in the build folder).
#
# Wireshark loads every Lua file in its global plug-in folder, <its libdir>/wireshark/plugins (Debian's:
# /usr/lib/x86_64-linux-gnu/wireshark/plugins), and in the personal one, ~/.local/lib/wireshark/plugins.
# So an installation into ~/.local, or into the prefix of a Wireshark of its own, is found without any
# option. QOR_WIRESHARK_PLUGIN_DIR moves it (relative to the prefix, or absolute).
set(QOR_WIRESHARK_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins" CACHE STRING
  "Folder for the Wireshark dissector (Wireshark's Lua plug-in folder of the prefix)")
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/qor_monitor.lua
  DESTINATION ${QOR_WIRESHARK_PLUGIN_DIR} COMPONENT tools)

# One package with everything cmake --install puts into the prefix: the library, its headers, the CMake
# package and pkg-config files, qor-host-sim, the manual pages, the dissector and the documents. Its
# Depends come from dpkg-shlibdeps when it is there (libsodium23, libc6, libstdc++6, ...), else from the
# list below. Building against it through pkg-config also needs libsodium-dev (the module requires
# libsodium privately), hence the recommendation.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qormonitorguestapi")
set(CPACK_PACKAGE_VENDOR "QOR")
set(CPACK_PACKAGE_CONTACT "QOR monitoring team <monitoring@qor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Guest library of the QOR monitoring system, its headers and the qor-host-sim peer")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A monitored server process (the guest) loads libqormonitorguestapi so that operators can watch and\n\
steer it from a monitoring console through a host server. The package holds the shared library, its\n\
headers, the CMake package and pkg-config files, the host server peer qor-host-sim, the manual pages\n\
and a Wireshark dissector of the wire protocol.")
find_program(QOR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QOR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsodium23 (>= 1.0.18), libc6 (>= 2.34), libstdc++6 (>= 11), libgcc-s1")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libsodium-dev, pkg-config")
include(CPack)
