# Service files, manual pages and the Debian package, all from the same
# install rules: `cmake --install` puts them in place, `cpack -G DEB` (see
# scripts/package.sh) packs the same tree.

set(NIMBUSWATCH_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH
    "Where the systemd units are installed")
set(NIMBUSWATCH_SYSCONF_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/nimbuswatch")
set(NIMBUSWATCH_STATE_DIR "${CMAKE_INSTALL_FULL_LOCALSTATEDIR}/lib/nimbuswatch")
set(NIMBUSWATCH_BIN "${CMAKE_INSTALL_FULL_BINDIR}/nimbuswatch")

foreach(unit nimbuswatch nimbuswatch-sdr)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/${unit}.service.in
        ${CMAKE_BINARY_DIR}/packaging/${unit}.service @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/packaging/${unit}.service
        DESTINATION ${NIMBUSWATCH_SYSTEMD_UNIT_DIR})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/config.ini
    DESTINATION ${CMAKE_INSTALL_DATADIR}/nimbuswatch)
# samedec is a command of its own as well (the monitor runs the one beside it).
install(CODE "file(MAKE_DIRECTORY \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR})
    file(CREATE_LINK ../${NIMBUSWATCH_INSTALL_DIR}/samedec
         \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/samedec SYMBOLIC)")

# Manual pages from each program's own --help (Debian's help2man).
find_program(HELP2MAN help2man)
if(HELP2MAN)
    set(_man_pages)
    foreach(entry
            "nimbuswatch|monitor a NOAA Weather Radio receiver for EAS/SAME alerts"
            "samedec|decode SAME headers from raw 16-bit mono audio"
            "same-encode|generate a SAME alert as a weather radio station sends it")
        string(REPLACE "|" ";" entry "${entry}")
        list(GET entry 0 program)
        list(GET entry 1 summary)
        set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
        add_custom_command(OUTPUT ${page}.gz
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
            COMMAND ${HELP2MAN} --no-info --no-discard-stderr
                    --version-string=${PROJECT_VERSION} --name=${summary}
                    --include=${CMAKE_SOURCE_DIR}/packaging/${program}.h2m
                    --output=${page} $<TARGET_FILE:${program}>
            COMMAND gzip -n -9 -f ${page}
            DEPENDS ${program} ${CMAKE_SOURCE_DIR}/packaging/${program}.h2m
            COMMENT "Manual page ${program}(1)"
            VERBATIM)
        list(APPEND _man_pages ${page}.gz)
    endforeach()
    add_custom_target(nimbuswatch_man ALL DEPENDS ${_man_pages})
    install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
    message(STATUS "help2man not found: no manual pages (apt-get install help2man)")
endif()

# A build with the window is the package "nimbuswatch"; one without it is
# "nimbuswatch-nox" for machines that should not carry Qt (the two replace
# each other).
if(NIMBUSWATCH_GUI)
    set(NIMBUSWATCH_PACKAGE_NAME nimbuswatch)
    set(_other_package nimbuswatch-nox)
else()
    set(NIMBUSWATCH_PACKAGE_NAME nimbuswatch-nox)
    set(_other_package nimbuswatch)
endif()

# What Debian asks of every package: the copyright (machine-readable) and the
# Debian changelog in its documentation directory.
set(_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${NIMBUSWATCH_PACKAGE_NAME})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${_doc_dir})
set(_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${_changelog}
    COMMAND gzip -n -9 -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${_changelog}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
    VERBATIM)
add_custom_target(nimbuswatch_changelog ALL DEPENDS ${_changelog})
install(FILES ${_changelog} DESTINATION ${_doc_dir})
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides.in
    ${CMAKE_BINARY_DIR}/packaging/lintian-overrides @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${NIMBUSWATCH_PACKAGE_NAME})

# A stripped install (the package's) also drops the compiler's .comment and
# .note sections, which nothing reads.
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${NIMBUSWATCH_INSTALL_DIR}/nimbuswatch ${NIMBUSWATCH_INSTALL_DIR}/samedec
            ${CMAKE_INSTALL_BINDIR}/same-encode)
        execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
            \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${program} COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()")

set(NIMBUSWATCH_PACKAGE_MAINTAINER
    "Nimbuswatch maintainers <maintainers@users.noreply.c-seed-76a51283.example>" CACHE STRING
    "The package's Maintainer field: \"Name <address>\" of whoever publishes the package")
if(NOT NIMBUSWATCH_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
    message(FATAL_ERROR "NIMBUSWATCH_PACKAGE_MAINTAINER must be \"Name <address>\" "
        "(got '${NIMBUSWATCH_PACKAGE_MAINTAINER}')")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${NIMBUSWATCH_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${NIMBUSWATCH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${NIMBUSWATCH_CHANGELOG_REVISION}")
string(REGEX REPLACE "^-" "" CPACK_DEBIAN_PACKAGE_RELEASE "${CPACK_DEBIAN_PACKAGE_RELEASE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "NOAA Weather Radio monitor: EAS/SAME alerts and the 1050 Hz tone")
set(CPACK_PACKAGE_DESCRIPTION
    "Watches a weather radio receiver around the clock, decodes EAS/SAME alert\nheaders and the attention tone, records every alert to WAV with logs and\ncan post alerts to Discord. Runs as a system service (nimbuswatch.service,\nor nimbuswatch-sdr.service for a software-defined radio).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONFLICTS ${_other_package})
set(CPACK_DEBIAN_PACKAGE_REPLACES ${_other_package})
if(NIMBUSWATCH_GUI)
    # The icon theme's index.theme, without which the themed icon is not found.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "hicolor-icon-theme")
else()
    set(CPACK_DEBIAN_PACKAGE_PROVIDES nimbuswatch)
    string(APPEND CPACK_PACKAGE_DESCRIPTION_SUMMARY " (no window)")
    string(APPEND CPACK_PACKAGE_DESCRIPTION "\nThis build has no window and needs no Qt: for headless machines.")
endif()
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "rtl-sdr")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
