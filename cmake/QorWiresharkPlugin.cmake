# The Wireshark dissector where a Wireshark of the same prefix looks for Lua plug-ins. (The Debian
# packages are built from debian/ with dpkg-buildpackage; see README.md.)
#
# Wireshark loads every Lua file in its global plug-in folder, <its libdir>/wireshark/plugins (Debian's:
# /usr/lib/x86_64-linux-gnu/wireshark/plugins), and in the personal one, ~/.local/lib/wireshark/plugins.
# So an installation into ~/.local, or into the prefix of a Wireshark of its own, is found without any
# option. QOR_WIRESHARK_PLUGIN_DIR moves it (relative to the prefix, or absolute).
set(QOR_WIRESHARK_PLUGIN_DIR "${CMAKE_INSTALL_LIBDIR}/wireshark/plugins" CACHE STRING
  "Folder for the Wireshark dissector (Wireshark's Lua plug-in folder of the prefix)")
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/qor_monitor.lua
  DESTINATION ${QOR_WIRESHARK_PLUGIN_DIR} COMPONENT tools)
