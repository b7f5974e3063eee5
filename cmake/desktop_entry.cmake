# Install-time step: writes share/applications/vorthane.desktop for the prefix being
# installed into. cmake/install.cmake sets the VORTHANE_* folders (relative to the
# prefix unless given absolute) and the template.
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

set(entry "$ENV{DESTDIR}${APPLICATIONS}/vorthane.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${VORTHANE_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
