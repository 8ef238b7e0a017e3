# The desktop application as installed (`cmake --install`, honouring DESTDIR) and as a Debian package (CPack).
# The binary and the calibration sample are installed with the executable (desktop/); the help page and the
# window icons are compiled in.

install(FILES ${PROJECT_SOURCE_DIR}/resources/org.calmora.Calmora.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/ui/main/icons/app.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME org.calmora.Calmora.svg)
configure_file(${PROJECT_SOURCE_DIR}/resources/org.calmora.Calmora.metainfo.xml
    ${PROJECT_BINARY_DIR}/org.calmora.Calmora.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/org.calmora.Calmora.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME calmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "system-wide loudness leveller for the desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "Calmora levels everything the computer plays to a steady, comfortable loudness, with a profile per\n\
output, its own volume for outputs without a system volume and a live preview. It runs on PipeWire.")
# Whoever builds the package for distribution names themselves here.
set(CPACK_PACKAGE_CONTACT "Calmora developers" CACHE STRING "The package's maintainer")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The build keeps its debugging information; the package does not.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
# The libraries it links come from dpkg-shlibdeps; what it loads at run time is named here: the SVG plugins
# that draw its icons, and the sound server it levels.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6svg6")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pipewire, wireplumber")
include(CPack)
