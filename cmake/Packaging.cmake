# Installation layout and packages.
#
#   bin/nimbel-desktop                         the shell
#   lib/Nimbel/app                             the local server (here: the demo)
#   share/applications/ru.nimbel.desktop.desktop
#   share/icons/hicolor/512x512/apps/ru.nimbel.desktop.png
#   share/metainfo/ru.nimbel.desktop.metainfo.xml

include(GNUInstallDirs)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/demo/ DESTINATION lib/Nimbel/app USE_SOURCE_PERMISSIONS)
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
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Desktop shell that starts the packaged PHP server application and shows its user interface")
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
