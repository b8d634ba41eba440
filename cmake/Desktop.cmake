# The program as a desktop knows it: the hicolor icons (PNG at every size,
# rendered from assets/nimbuswatch.svg, and the SVG itself), assets/icon.ico
# beside the program (made from the same PNGs), the desktop entry and the
# AppStream metadata with the screenshots kept in docs/screenshots.

set(NIMBUSWATCH_APP_ID org.nimbuswatch.nimbuswatch)
set(NIMBUSWATCH_ICON_NAME nimbuswatch)
set(NIMBUSWATCH_PROJECT_URL "https://nimbuswatch.invalid" CACHE STRING
    "Home page of the project (the AppStream metadata's home page and screenshot addresses)")
set(NIMBUSWATCH_ICON_SIZES 16 22 24 32 48 64 128 256)
set(NIMBUSWATCH_ICO_SIZES 16 24 32 48 64)
set(_icon_source ${CMAKE_SOURCE_DIR}/assets/nimbuswatch.svg)
set(_share ${CMAKE_BINARY_DIR}/share)

find_program(RSVG_CONVERT rsvg-convert)
find_program(ICOTOOL icotool)
set(_desktop_outputs)
if(RSVG_CONVERT AND ICOTOOL)
    set(_ico_inputs)
    foreach(size IN LISTS NIMBUSWATCH_ICON_SIZES)
        set(dir ${_share}/icons/hicolor/${size}x${size}/apps)
        set(png ${dir}/${NIMBUSWATCH_ICON_NAME}.png)
        add_custom_command(OUTPUT ${png}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
            COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --format=png
                    --output=${png} ${_icon_source}
            DEPENDS ${_icon_source}
            COMMENT "Icon ${size}x${size}"
            VERBATIM)
        list(APPEND _desktop_outputs ${png})
        if(size IN_LIST NIMBUSWATCH_ICO_SIZES)
            list(APPEND _ico_inputs ${png})
        endif()
        if(NIMBUSWATCH_GUI)
            install(FILES ${png}
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
        endif()
    endforeach()
    set(_ico ${NIMBUSWATCH_BIN_DIR}/assets/icon.ico)
    add_custom_command(OUTPUT ${_ico}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${NIMBUSWATCH_BIN_DIR}/assets
        COMMAND ${ICOTOOL} --create --output=${_ico} ${_ico_inputs}
        DEPENDS ${_ico_inputs}
        COMMENT "Window icon assets/icon.ico"
        VERBATIM)
    list(APPEND _desktop_outputs ${_ico})
    if(NIMBUSWATCH_GUI)
        install(FILES ${_ico} DESTINATION ${NIMBUSWATCH_INSTALL_DIR}/assets)
        install(FILES ${_icon_source}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
            RENAME ${NIMBUSWATCH_ICON_NAME}.svg)
    endif()
else()
    message(STATUS "rsvg-convert or icotool not found: no icons (bash scripts/install-deps.sh)")
endif()

# Screenshots: one <screenshot> per picture in docs/screenshots, the main
# window first.
file(GLOB _screenshots RELATIVE ${CMAKE_SOURCE_DIR}/docs/screenshots
    ${CMAKE_SOURCE_DIR}/docs/screenshots/*.png)
if("main-window.png" IN_LIST _screenshots)
    list(REMOVE_ITEM _screenshots main-window.png)
    list(PREPEND _screenshots main-window.png)
endif()
set(NIMBUSWATCH_METAINFO_SCREENSHOTS "")
set(_type default)
foreach(name IN LISTS _screenshots)
    if(name STREQUAL "main-window.png")
        set(caption "The main window recording a tornado warning")
    else()
        string(REGEX REPLACE "^settings-(.*)\\.png$" "\\1" tab "${name}")
        string(REPLACE "-" " " tab "${tab}")
        set(caption "Settings: ${tab}")
    endif()
    string(APPEND NIMBUSWATCH_METAINFO_SCREENSHOTS
        "    <screenshot type=\"${_type}\">\n"
        "      <caption>${caption}</caption>\n"
        "      <image>${NIMBUSWATCH_PROJECT_URL}/screenshots/${name}</image>\n"
        "    </screenshot>\n")
    set(_type extra)
endforeach()
string(REGEX REPLACE "\n$" "" NIMBUSWATCH_METAINFO_SCREENSHOTS "${NIMBUSWATCH_METAINFO_SCREENSHOTS}")

# Releases: every entry of the Debian changelog, newest first.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog _changelog)
set(NIMBUSWATCH_METAINFO_RELEASES "")
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
foreach(line IN LISTS _changelog)
    if(line MATCHES "^nimbuswatch \\(([^-)]+)(-[^)]*)?\\)")
        set(_release ${CMAKE_MATCH_1})
        if(NOT DEFINED NIMBUSWATCH_CHANGELOG_VERSION)
            set(NIMBUSWATCH_CHANGELOG_VERSION ${_release})
            set(NIMBUSWATCH_CHANGELOG_REVISION "${CMAKE_MATCH_2}")
        endif()
    elseif(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
        list(FIND _months ${CMAKE_MATCH_2} _month)
        math(EXPR _month "${_month} + 1")
        set(_day ${CMAKE_MATCH_1})
        if(_month LESS 10)
            set(_month 0${_month})
        endif()
        if(_day LESS 10)
            set(_day 0${_day})
        endif()
        set(_date "${CMAKE_MATCH_3}-${_month}-${_day}")
        string(APPEND NIMBUSWATCH_METAINFO_RELEASES
            "    <release version=\"${_release}\" date=\"${_date}\"/>\n")
    endif()
endforeach()
string(REGEX REPLACE "\n$" "" NIMBUSWATCH_METAINFO_RELEASES "${NIMBUSWATCH_METAINFO_RELEASES}")
if(NOT NIMBUSWATCH_CHANGELOG_VERSION STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "packaging/debian/changelog's newest entry is ${NIMBUSWATCH_CHANGELOG_VERSION}, "
        "data/version.txt says ${PROJECT_VERSION}: add an entry for this version")
endif()

set(_desktop ${_share}/applications/${NIMBUSWATCH_APP_ID}.desktop)
set(_metainfo ${_share}/metainfo/${NIMBUSWATCH_APP_ID}.metainfo.xml)
configure_file(${CMAKE_SOURCE_DIR}/packaging/desktop/nimbuswatch.desktop.in ${_desktop} @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/packaging/desktop/nimbuswatch.metainfo.xml.in ${_metainfo} @ONLY)
set(NIMBUSWATCH_DESKTOP_FILE ${_desktop})
set(NIMBUSWATCH_METAINFO_FILE ${_metainfo})
# A build without the window has nothing to launch from a desktop.
if(NIMBUSWATCH_GUI)
    install(FILES ${_desktop} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${_metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()
add_custom_target(nimbuswatch_desktop ALL DEPENDS ${_desktop_outputs})
