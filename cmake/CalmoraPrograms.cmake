# An installed program always comes with its manual page. help2man writes the page at build time from the
# program's own --help and --version, adding the sections in resources/man/<program>.h2m (files, environment,
# exit status, examples); it is installed gzipped without a timestamp, as Debian wants it.

# `summary` is the page's one-line description (what `whatis` and `apropos` show).
function(calmora_install_program target summary)
    find_program(CALMORA_HELP2MAN help2man REQUIRED)
    find_program(CALMORA_GZIP gzip REQUIRED)
    set(page ${PROJECT_BINARY_DIR}/man/${target}.1)
    set(sections ${PROJECT_SOURCE_DIR}/resources/man/${target}.h2m)
    add_custom_command(OUTPUT ${page} ${page}.gz
        COMMAND ${CALMORA_HELP2MAN} --no-info --section=1 --name=${summary} --include=${sections}
            --output=${page} $<TARGET_FILE:${target}>
        COMMAND ${CALMORA_GZIP} -9 --no-name --force --keep ${page}
        DEPENDS ${target} ${sections}
        COMMENT "Manual page of ${target}"
        VERBATIM)
    add_custom_target(${target}-manual-page ALL DEPENDS ${page}.gz)
    set_property(GLOBAL APPEND PROPERTY CALMORA_MANUAL_PAGES ${page})
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()
