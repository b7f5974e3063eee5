# `cpack -G DEB` in the build directory makes vorthane_<version>_<arch>.deb from the
# install rules in install.cmake. The libraries the binary links come from
# dpkg-shlibdeps (dpkg-dev); the Vulkan driver is loaded at run time, not linked, so it
# is named here: Mesa's drivers (lavapipe where there is no GPU) or any other driver
# package that provides vulkan-icd.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorthane)
set(CPACK_PACKAGE_VERSION ${VORTHANE_VERSION})
set(CPACK_PACKAGE_VENDOR "The Vorthane developers")
set(CPACK_PACKAGE_CONTACT "${VORTHANE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "textured, lit cube turning in a window")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A small interactive 3D demo: a resizable window with a cube turning in front\n\
of a fixed camera, every face carrying the same picture, the whole lit by one\n\
light. It renders through Vulkan; Mesa's lavapipe draws it where there is no\n\
GPU.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
# A demo to watch, not a game to play: graphics, with the program in /usr/bin (the
# section games is for what /usr/games holds).
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "mesa-vulkan-drivers | vulkan-icd")
# On a Wayland desktop whose compositor leaves the frame to the program (weston, GNOME),
# SDL draws the window's title bar, close button and edges through libdecor, whose
# drawing plugin it loads at run time, unseen by dpkg-shlibdeps. An X11 desktop does
# without it, so it is recommended, not required.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libdecor-0-plugin-1-cairo")
set(CPACK_STRIP_FILES ON)
# The package's folders are 0755 whatever the builder's umask (Debian 13 gives a user
# 0002); its files have the modes their install rules give.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Install with DESTDIR into the staging folder, so that CMAKE_INSTALL_PREFIX is the
# package's own prefix while the install rules run (the desktop entry names it).
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
