# Project-wide compiler flags: warnings (as errors) and the optional sanitizers.
add_library(nimbuswatch_warnings INTERFACE)
target_compile_options(nimbuswatch_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual -Wnull-dereference)
if(NIMBUSWATCH_WERROR)
    target_compile_options(nimbuswatch_warnings INTERFACE -Werror)
endif()

if(NIMBUSWATCH_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        message(FATAL_ERROR "The fuzz targets need clang (use the fuzz preset)")
    endif()
    # Coverage feedback for libFuzzer in every library; the fuzz targets
    # themselves link with -fsanitize=fuzzer.
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(NIMBUSWATCH_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(NIMBUSWATCH_TSAN)
    if(NIMBUSWATCH_SANITIZE)
        message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
    endif()
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()

# nimbuswatch_library(NAME SOURCES... ) : a static library of this project.
function(nimbuswatch_library name)
    add_library(${name} STATIC ${ARGN})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PRIVATE nimbuswatch_warnings)
endfunction()

# nimbuswatch_glob_library(NAME): a static library of every .cpp file in the
# calling folder (a folder still without sources gets an empty placeholder).
function(nimbuswatch_glob_library name)
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(NOT _sources)
        set(_placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
        file(WRITE ${_placeholder} "// no sources yet\n")
        set(_sources ${_placeholder})
    endif()
    nimbuswatch_library(${name} ${_sources})
endfunction()

# nimbuswatch_test_suite(NAME LIBS...): one test executable of every
# *_test.cpp file in the calling folder, registered with ctest.
function(nimbuswatch_test_suite name)
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    if(NOT _sources)
        return()
    endif()
    add_executable(${name} ${_sources})
    target_link_libraries(${name} PRIVATE ${ARGN} nw_test_support GTest::gtest GTest::gmock
        GTest::gtest_main nimbuswatch_warnings)
    add_dependencies(${name} nimbuswatch_data)
    # A folder may set NIMBUSWATCH_TEST_FILTER to keep test bodies that only
    # run as a child of another test out of the ctest list.
    set(_filter)
    if(DEFINED NIMBUSWATCH_TEST_FILTER)
        set(_filter TEST_FILTER ${NIMBUSWATCH_TEST_FILTER})
    endif()
    # NO_PRETTY_VALUES: ctest names stay the same from build to build.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${_filter}
        PROPERTIES ENVIRONMENT "NIMBUSWATCH_TEST_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
