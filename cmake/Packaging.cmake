# Installation layout and packages.
#
#   bin/nimbel-desktop                         the shell
#   lib/Nimbel/app                             the local server (here: the demo)
#   lib/Nimbel/nimbel-server-reaper            runs the server; stops it when the shell dies
#   share/applications/ru.nimbel.desktop.desktop
#   share/icons/hicolor/512x512/apps/ru.nimbel.desktop.png
#   share/metainfo/ru.nimbel.desktop.metainfo.xml
#   share/man/man1/nimbel-desktop.1.gz
#   share/doc/nimbel-desktop/copyright, changelog.gz

include(GNUInstallDirs)

# The demo server's interpreter link (app/php/php -> /usr/bin/php) is made
# at install time: relative under /usr, as a Debian package wants it, and
# absolute under any other prefix, where the system's php is still
# /usr/bin/php.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/demo/ DESTINATION lib/Nimbel/app USE_SOURCE_PERMISSIONS
        REGEX "/php/php$" EXCLUDE)
install(CODE [[
  set(php_link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/Nimbel/app/php/php")
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(php_target "../../../../bin/php")
  else()
    set(php_target "/usr/bin/php")
  endif()
  file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/Nimbel/app/php")
  file(REMOVE "${php_link}")
  file(CREATE_LINK "${php_target}" "${php_link}" SYMBOLIC)
  message(STATUS "Installing: ${php_link} -> ${php_target}")
]])

# The manual page and the package's changelog, compressed as Debian's tools
# do (gzip -9n: no name or time stamp inside).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
add_custom_command(
  OUTPUT ${packaging_out}/nimbel-desktop.1.gz ${packaging_out}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}
  COMMAND sh -c "${GZIP_PROGRAM} -9n -c '${PROJECT_SOURCE_DIR}/packaging/nimbel-desktop.1' > '${packaging_out}/nimbel-desktop.1.gz'"
  COMMAND sh -c "${GZIP_PROGRAM} -9n -c '${PROJECT_SOURCE_DIR}/packaging/changelog' > '${packaging_out}/changelog.gz'"
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/nimbel-desktop.1 ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(nimbel_package_docs ALL
  DEPENDS ${packaging_out}/nimbel-desktop.1.gz ${packaging_out}/changelog.gz)
install(FILES ${packaging_out}/nimbel-desktop.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${packaging_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nimbel-desktop)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ru.nimbel.desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ru.nimbel.desktop.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps
        RENAME ru.nimbel.desktop.png)

set(CPACK_PACKAGE_NAME nimbel-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Nimbel")
set(CPACK_PACKAGE_CONTACT "Nimbel <desktop@nimbel.ru>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "TLS certificate monitor for the desktop")
# The Debian description's extended part; CPack puts the synopsis above it
# and indents every line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Nimbel watches your web domains and tells you about problems with their TLS
certificates. The monitoring, its storage and the user interface belong to a
local PHP server application installed with the package; the desktop shell
starts it, shows its web interface in a window and keeps a tray icon whose
picture says whether problems were found.
.
New certificate problems and offered releases are announced as desktop
notifications with a short alert sound. The shell can start at login,
hidden in the tray.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)

# The package format follows the build's stamp, so that a package always
# tells the server the release target it really is.
if(NIMBEL_PACKAGE_TYPE STREQUAL "deb")
  set(CPACK_GENERATOR DEB)
elseif(NIMBEL_PACKAGE_TYPE STREQUAL "rpm")
  set(CPACK_GENERATOR RPM)
else()
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time, so shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "php-cli (>= 2:8.2), libayatana-appindicator3-1 | libappindicator3-1")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_REQUIRES "php-cli")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)

include(CPack)
