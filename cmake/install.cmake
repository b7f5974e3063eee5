# Installed like any other program:
#   bin/vorthane                       the launcher (starts the program where its files are)
#   libexec/vorthane/vorthane          the program
#   share/vorthane/                    the two shader modules and the picture
#   share/applications/vorthane.desktop, share/icons/hicolor/<size>/apps/vorthane.png
#   share/man/man6/vorthane.6.gz
#   share/doc/vorthane/copyright, share/doc/vorthane/changelog.gz
# `cmake --install <build> --prefix P` puts them under P; cpack packages the same.
# Everything installed is built with the program, so that a build of the target
# vorthane alone (scripts/run) can be installed and packaged.
include(GNUInstallDirs)

# The release, from project(VERSION); the package, its changelog and the manual page
# carry it.
set(VORTHANE_VERSION ${PROJECT_VERSION})
# Whoever builds the package for others names themselves here.
set(VORTHANE_MAINTAINER "Vorthane developers <vorthane@example.org>"
  CACHE STRING "Maintainer of the Debian package and of its changelog: Name <address>")

set(VORTHANE_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/vorthane)
set(VORTHANE_DATA_DIR ${CMAKE_INSTALL_DATADIR}/vorthane)
set(VORTHANE_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# The launcher finds the program and the data folder from its own location, so that
# a moved prefix still works; a folder given as an absolute path stays absolute.
function(vorthane_path_from_bin out dir)
  if(IS_ABSOLUTE "${dir}")
    set(path "${dir}")
  elseif(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
    set(path "${CMAKE_INSTALL_PREFIX}/${dir}")
  else()
    file(RELATIVE_PATH rel /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${dir})
    set(path "\${here}/${rel}")
  endif()
  set(${out} "\"${path}\"" PARENT_SCOPE)
endfunction()
vorthane_path_from_bin(LAUNCHER_PROGRAM ${VORTHANE_PROGRAM_DIR}/vorthane)
vorthane_path_from_bin(LAUNCHER_DATA ${VORTHANE_DATA_DIR})
configure_file(${CMAKE_SOURCE_DIR}/packaging/vorthane.in ${VORTHANE_PACKAGING_OUT}/vorthane @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/vorthane.6.in ${VORTHANE_PACKAGING_OUT}/vorthane.6 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${VORTHANE_PACKAGING_OUT}/changelog @ONLY)

# The manual page and the changelog compressed as Debian's policy asks: at the best
# ratio, with no name or time in the header, so that a rebuild is the same file.
set(compressed)
foreach(name vorthane.6 changelog)
  add_custom_command(OUTPUT ${VORTHANE_PACKAGING_OUT}/${name}.gz
    COMMAND gzip -9nkf ${VORTHANE_PACKAGING_OUT}/${name}
    DEPENDS ${VORTHANE_PACKAGING_OUT}/${name} VERBATIM)
  list(APPEND compressed ${VORTHANE_PACKAGING_OUT}/${name}.gz)
endforeach()
add_custom_target(packaging_docs ALL DEPENDS ${compressed})
add_dependencies(vorthane packaging_docs)

# 48 pixels is the size the icon theme asks every application for.
set(VORTHANE_ICON_SIZES 48 64 256)

# The first install step: which of the folders the install puts files in (and those
# above them) are there already, so that the way out (uninstall.cmake) leaves those.
# An install over one not yet removed keeps the list of the first.
set(folders ${CMAKE_INSTALL_BINDIR} ${VORTHANE_PROGRAM_DIR} ${VORTHANE_DATA_DIR}
  ${CMAKE_INSTALL_MANDIR}/man6 ${CMAKE_INSTALL_DATADIR}/doc/vorthane
  ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size ${VORTHANE_ICON_SIZES})
  list(APPEND folders ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(CODE "
  get_filename_component(prefix \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  string(MD5 place \"\${prefix}\")
  set(place \"${VORTHANE_PACKAGING_OUT}/installed/\${place}\")
  if(NOT EXISTS \"\${place}/files.txt\")
    set(there)
    foreach(folder ${folders})
      # A folder given as an absolute path is outside the prefix, and so outside
      # what the way out removes.
      if(IS_ABSOLUTE \"\${folder}\")
        continue()
      endif()
      set(folder \"\${prefix}/\${folder}\")
      while(IS_DIRECTORY \"\${folder}\" AND NOT folder STREQUAL prefix)
        string(APPEND there \"\${folder}\\n\")
        get_filename_component(folder \"\${folder}\" DIRECTORY)
      endwhile()
    endforeach()
    file(WRITE \"\${place}/folders_before.txt\" \"\${there}\")
  endif()
")

# Icons from the cube's own picture, made by a tool of ours on the decoders the build
# already links.
add_executable(make_icon ${CMAKE_SOURCE_DIR}/packaging/make_icon.cpp)
target_link_libraries(make_icon PRIVATE PkgConfig::TURBOJPEG PNG::PNG)
set(icons)
# The 48-pixel one is also the window's own icon (intuition's window_icon.cpp).
set(VORTHANE_WINDOW_ICON ${VORTHANE_PACKAGING_OUT}/icons/window_icon.inc)
foreach(size ${VORTHANE_ICON_SIZES})
  set(icon ${VORTHANE_PACKAGING_OUT}/icons/${size}x${size}/vorthane.png)
  set(pixels)
  if(size EQUAL 48)
    set(pixels ${VORTHANE_WINDOW_ICON})
  endif()
  add_custom_command(OUTPUT ${icon} ${pixels}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VORTHANE_PACKAGING_OUT}/icons/${size}x${size}
    COMMAND make_icon ${CMAKE_SOURCE_DIR}/assets/texture.jpg ${size} ${icon} ${pixels}
    DEPENDS make_icon ${CMAKE_SOURCE_DIR}/assets/texture.jpg VERBATIM)
  list(APPEND icons ${icon})
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(icons ALL DEPENDS ${icons})
add_dependencies(vorthane icons)
target_sources(vt_intuition PRIVATE ${VORTHANE_WINDOW_ICON})
target_include_directories(vt_intuition PRIVATE ${VORTHANE_PACKAGING_OUT}/icons)

install(TARGETS vorthane RUNTIME DESTINATION ${VORTHANE_PROGRAM_DIR})
install(PROGRAMS ${VORTHANE_PACKAGING_OUT}/vorthane DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/vorthane.vert.spv ${CMAKE_BINARY_DIR}/vorthane.frag.spv
              ${CMAKE_SOURCE_DIR}/assets/texture.jpg
        DESTINATION ${VORTHANE_DATA_DIR})
install(FILES ${VORTHANE_PACKAGING_OUT}/vorthane.6.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vorthane RENAME copyright)
install(FILES ${VORTHANE_PACKAGING_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vorthane)

# The desktop entry names absolute paths (its working directory and the launcher), so
# cmake/desktop_entry.cmake writes it at install time, for the prefix being installed
# into. cpack installs with DESTDIR (see package.cmake), so the package's entry names /usr.
install(CODE "
  set(VORTHANE_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/packaging/vorthane.desktop.in\")
  set(VORTHANE_LAUNCHER \"${CMAKE_INSTALL_BINDIR}/vorthane\")
  set(VORTHANE_DATA \"${VORTHANE_DATA_DIR}\")
  set(VORTHANE_APPLICATIONS \"${CMAKE_INSTALL_DATADIR}/applications\")
  set(VORTHANE_INSTALLED \"${VORTHANE_PACKAGING_OUT}/installed\")
")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/desktop_entry.cmake)

# The way out of an install into a prefix: `cmake -D PREFIX=P -P <build>/uninstall.cmake`
# removes what the newest install into P put there and the folders it leaves empty.
configure_file(${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake.in ${CMAKE_BINARY_DIR}/uninstall.cmake @ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
