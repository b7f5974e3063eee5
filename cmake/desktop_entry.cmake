# Install-time step: writes share/applications/vorthane.desktop for the prefix being
# installed into. cmake/install.cmake sets the VORTHANE_* folders (relative to the
# prefix unless given absolute), the template, and the build's folder to write it in
# (VORTHANE_INSTALLED); it also writes there the list of what this install put where.
foreach(name LAUNCHER DATA APPLICATIONS)
  if(IS_ABSOLUTE "${VORTHANE_${name}}")
    set(${name} "${VORTHANE_${name}}")
  else()
    set(${name} "${CMAKE_INSTALL_PREFIX}/${VORTHANE_${name}}")
  endif()
endforeach()

# Exec= is a command line: the launcher's path in double quotes, with \ " ` $ escaped
# inside them and % doubled; then, as in every string value, each \ is written \\.
string(REGEX REPLACE "([\\\"`$])" "\\\\\\1" DESKTOP_EXEC "${LAUNCHER}")
string(REPLACE "%" "%%" DESKTOP_EXEC "\"${DESKTOP_EXEC}\"")
string(REPLACE "\\" "\\\\" DESKTOP_EXEC "${DESKTOP_EXEC}")
string(REPLACE "\\" "\\\\" DESKTOP_PATH "${DATA}")

# Written in the build folder, then installed as install(FILES) would be: 0644 and in
# folders of the install's own modes, whatever the template's mode (a checkout made
# under umask 0002 has it group-writable) and the umask. One folder for each place
# installed into (VORTHANE_INSTALLED, with uninstall.cmake's name for it), so that
# installs into two at once do not share it.
get_filename_component(place "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
string(MD5 place "${place}")
set(place "${VORTHANE_INSTALLED}/${place}")
set(entry "${place}/vorthane.desktop")
configure_file("${VORTHANE_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
file(INSTALL "${entry}" DESTINATION "${APPLICATIONS}"
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# This step is the last: every file installed is known now. The list for this place
# is what uninstall.cmake removes; install_manifest.txt names only the newest install
# of all (cpack's, into its staging folder, included).
string(REPLACE ";" "\n" files "${CMAKE_INSTALL_MANIFEST_FILES}")
file(WRITE "${place}/files.txt" "${files}\n")
