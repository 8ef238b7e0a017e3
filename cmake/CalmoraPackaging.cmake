# The desktop application as installed (`cmake --install`, honouring DESTDIR) and as a Debian package (CPack).
# The programs with their manual pages and the calibration sample are installed where they are built
# (desktop/, tools/); the help page and the window icons are compiled in.

install(FILES ${PROJECT_SOURCE_DIR}/resources/org.calmora.Calmora.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/ui/main/icons/app.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME org.calmora.Calmora.svg)
configure_file(${PROJECT_SOURCE_DIR}/resources/org.calmora.Calmora.metainfo.xml
    ${PROJECT_BINARY_DIR}/org.calmora.Calmora.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/org.calmora.Calmora.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# What Debian wants beside every package: the copyright (machine-readable) and, for a package without a
# Debian revision, the changelog as changelog.gz, compressed to the maximum and without a timestamp.
set(calmora_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/calmora)
install(FILES ${PROJECT_SOURCE_DIR}/resources/package/copyright DESTINATION ${calmora_doc_dir})
find_program(CALMORA_GZIP gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/resources/package/changelog ${PROJECT_BINARY_DIR}/package-doc/changelog
    COPYONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package-doc/changelog.gz
    COMMAND ${CALMORA_GZIP} -9 --no-name --force --keep ${PROJECT_BINARY_DIR}/package-doc/changelog
    DEPENDS ${PROJECT_BINARY_DIR}/package-doc/changelog
    VERBATIM)
add_custom_target(calmora-changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/package-doc/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/package-doc/changelog.gz DESTINATION ${calmora_doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME calmora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "system-wide loudness leveller for the desktop")
# Lines of at most 80 characters, as Debian's tools want them; an empty line is a paragraph break.
set(CPACK_PACKAGE_DESCRIPTION
    "Calmora levels everything the computer plays to a steady, comfortable\n\
loudness, with a profile per output, its own volume for outputs without a\n\
system volume and a live preview. It runs on PipeWire.\n\
\n\
Also included: calmora-level, which levels sound files with the same\n\
processor, calmora-route, the live route from a terminal, and\n\
calmora-loudness, which measures two files side by side.")
# A name and an address, as Debian wants them. Whoever builds the package for distribution names themselves
# here; the address of the default is a placeholder that reaches no one.
set(CALMORA_PACKAGE_MAINTAINER "Calmora developers <developers@calmora.invalid>" CACHE STRING
    "The package's maintainer: \"Name <address>\"")
if(NOT CALMORA_PACKAGE_MAINTAINER MATCHES "^[^<>@]+ <[^<>@ ]+@[^<>@ ]+>$")
    message(FATAL_ERROR "CALMORA_PACKAGE_MAINTAINER must be a name and an address, "
        "like \"Calmora developers <developers@calmora.invalid>\", not \"${CALMORA_PACKAGE_MAINTAINER}\"")
endif()
set(CPACK_PACKAGE_CONTACT ${CALMORA_PACKAGE_MAINTAINER})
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
