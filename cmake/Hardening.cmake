# Release and package builds get Debian's hardening flags (dpkg-buildflags
# with hardening=+all: fortified functions, stack protector, read-only
# relocations bound at start, PIE); the developers' and sanitizer builds do
# not (_FORTIFY_SOURCE and the sanitizers do not mix).
if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(_hardening_default ON)
else()
    set(_hardening_default OFF)
endif()
option(NIMBUSWATCH_HARDENING "Build with the distribution's hardening flags" ${_hardening_default})

if(NIMBUSWATCH_HARDENING)
    find_program(DPKG_BUILDFLAGS dpkg-buildflags)
    if(DPKG_BUILDFLAGS)
        set(_flags)
        foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
            execute_process(
                COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                        ${DPKG_BUILDFLAGS} --get ${kind}
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE _value OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
            separate_arguments(_value UNIX_COMMAND "${_value}")
            # The build type chooses optimisation and debug information.
            list(FILTER _value EXCLUDE REGEX "^-(g|O.*)$")
            set(_hardening_${kind} ${_value})
        endforeach()
    else()
        set(_hardening_CPPFLAGS -D_FORTIFY_SOURCE=2)
        set(_hardening_CXXFLAGS -fstack-protector-strong -fstack-clash-protection
            -Wformat -Werror=format-security)
        set(_hardening_LDFLAGS -Wl,-z,relro -Wl,-z,now)
    endif()
    add_compile_options(${_hardening_CPPFLAGS} ${_hardening_CXXFLAGS})
    add_link_options(${_hardening_LDFLAGS})
    include(CheckPIESupported)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    list(JOIN _hardening_CPPFLAGS " " _cppflags)
    list(JOIN _hardening_CXXFLAGS " " _cxxflags)
    list(JOIN _hardening_LDFLAGS " " _ldflags)
    message(STATUS "Hardening: ${_cppflags} ${_cxxflags} ${_ldflags}")
endif()
