# Installation layout and packages.
#
#   bin/nimbel-desktop                         the shell (GTK, WebKit)
#   lib/Nimbel/app                             the local server (here: the demo)
#   lib/Nimbel/nimbel-server-reaper            runs the server; stops it when the shell dies
#   share/applications/ru.nimbel.desktop.desktop
#   share/icons/hicolor/{16x16,...,512x512,scalable}/apps/
#     ru.nimbel.desktop.{png,svg}             the launcher's and the window's icon
#     nimbel-desktop.{png,svg}                the same, by the executable's name,
#                                             which notifications name as their icon
#   share/metainfo/ru.nimbel.desktop.metainfo.xml
#   share/man/man1/nimbel-desktop.1.gz
#   share/doc/nimbel-desktop/copyright, changelog.gz, README.demo-server.md
#
# Beside each package, its debug symbols: nimbel-desktop-dbgsym (.ddeb) and
# nimbel-desktop-debuginfo (.rpm), under lib/debug/.build-id.

include(GNUInstallDirs)

# The demo server's interpreter link (app/php/php -> /usr/bin/php) is made
# at install time: relative under /usr, as a Debian package wants it, and
# absolute under any other prefix, where the system's php is still
# /usr/bin/php.
# Its README is documentation, which goes with the package's own.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/demo/ DESTINATION lib/Nimbel/app USE_SOURCE_PERMISSIONS
        REGEX "/php/php$" EXCLUDE REGEX "/README[^/]*$" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/demo/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nimbel-desktop RENAME README.demo-server.md)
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
# The application icon in the hicolor theme, under both names: rendered at
# each size (resources/generate.py), 512 px from the picture compiled in, and
# scalable; the executable's name is a link to the identifier's picture, so
# each picture is in the package once.
set(theme_icons ${PROJECT_SOURCE_DIR}/resources/icons/theme)
set(icon_pictures)
foreach(size 16 22 24 32 48 64 128 256)
  install(FILES ${theme_icons}/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ru.nimbel.desktop.png)
  list(APPEND icon_pictures ${size}x${size}/apps/ru.nimbel.desktop.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/icon.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps
        RENAME ru.nimbel.desktop.png)
install(FILES ${theme_icons}/scalable.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ru.nimbel.desktop.svg)
list(APPEND icon_pictures 512x512/apps/ru.nimbel.desktop.png scalable/apps/ru.nimbel.desktop.svg)
install(CODE "set(icon_pictures \"${icon_pictures}\")")
install(CODE [[
  foreach(picture IN LISTS icon_pictures)
    get_filename_component(folder "${picture}" DIRECTORY)
    get_filename_component(file "${picture}" NAME)
    string(REPLACE "ru.nimbel.desktop." "nimbel-desktop." link_name "${file}")
    set(link "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/icons/hicolor/${folder}/${link_name}")
    file(REMOVE "${link}")
    file(CREATE_LINK "${file}" "${link}" SYMBOLIC)
    message(STATUS "Installing: ${link} -> ${file}")
  endforeach()
]])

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
# Each generator strips the program itself and puts what it took out into
# the debug package beside the package (so cpack must not strip first).
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebugSymbolPackage.cmake)
set(CPACK_RPM_DEBUGINFO_PACKAGE ON)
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
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://nimbel.ru/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The interpreter is run, not linked: shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "php-cli (>= 2:8.2)")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_PACKAGE_URL "https://nimbel.ru/")
# The same text as the Debian description, without its paragraph dots.
string(REPLACE "\n.\n" "\n\n" CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# The interpreter is run, not linked: the automatic requirements cannot see
# it.
set(CPACK_RPM_PACKAGE_REQUIRES "php-cli")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
# The debuginfo package's sources: the tree, named in the debug information
# by the build tree's link to it (CMakeLists.txt), and their place in the
# package, no longer than that name.
set(CPACK_BUILD_SOURCE_DIRS ${NIMBEL_DEBUG_SOURCE_LINK})
set(CPACK_RPM_BUILD_SOURCE_DIRS_PREFIX /usr/src/debug/nimbel-desktop)
# rpmbuild takes debug information from executable files only; shared
# libraries are executable in an RPM, as the distributions have them.
set(CPACK_RPM_INSTALL_WITH_EXEC ON)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
# Directories of the system and of other packages (the icon theme's size
# folders among them) belong to those packages, not to this one.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/metainfo /usr/share/man /usr/share/man/man1
    /usr/share/icons /usr/share/icons/hicolor)
foreach(size 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256 512x512 scalable)
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
       /usr/share/icons/hicolor/${size} /usr/share/icons/hicolor/${size}/apps)
endforeach()
# Build time, host and file times from the source date, so that two builds
# of one tree give the same package.
# rpmbuild's own clamping of file times does not reach the tree CPack lays
# out, so the times are set at the end of the install step (which is
# defined here, so the debuginfo package's part of it is switched on before).
# The build-id links are the debuginfo package's alone.
# What lib/Nimbel holds is the program's own: nothing there is provided to
# other packages, nor required from them (the automatic requirements would
# otherwise ask for the program's private libraries by their names).
set(CPACK_RPM_SPEC_MORE_DEFINE "%define use_source_date_epoch_as_buildtime 1
%define _buildhost reproducible
%define _build_id_links alldebug
%global __provides_exclude_from ^/usr/lib/Nimbel/.*$
%global __requires_exclude ^libnimbel-
%global __debug_package 1
%global __spec_install_post %{__spec_install_post} find $RPM_BUILD_ROOT -exec touch -h -d @$SOURCE_DATE_EPOCH {} +")

# Every file time in the packages is the source date: SOURCE_DATE_EPOCH when
# the build is given one, else the time of the tree's last commit, else that
# of its changelog. cpack reads it from the environment while it packs.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(nimbel_source_date "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE nimbel_source_date OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_status ERROR_QUIET)
    if(NOT git_status EQUAL 0)
      unset(nimbel_source_date)
    endif()
  endif()
  if(NOT nimbel_source_date)
    file(TIMESTAMP ${PROJECT_SOURCE_DIR}/packaging/changelog nimbel_source_date "%s" UTC)
  endif()
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack-source-date.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
     "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n  set(ENV{SOURCE_DATE_EPOCH} \"${nimbel_source_date}\")\nendif()\n")

include(CPack)
