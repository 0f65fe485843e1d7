# The two shapes every directory uses: one static library, and its tests.
#
#   sip_library(<target> SOURCES a.cc b.cc [DEPS x y] [ASIO_PCH])
#   sip_test(<target> SOURCES a_test.cc [DEPS x y] [LABELS unit] [TSAN] [TIMEOUT s] [RESOURCE_LOCK r])
#
# Target names are the directory path with "/" turned into "_": pkg/common/async ->
# pkg_common_async. Include paths start at the repository root.

function(sip_library name)
  cmake_parse_arguments(ARG "ASIO_PCH;INTERFACE" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_INTERFACE OR NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${SIP_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_ASIO_PCH)
    sip_asio_pch(${name})
  endif()
endfunction()

# Asio and Beast headers are the slowest part of most of our translation units.
function(sip_asio_pch name)
  target_precompile_headers(${name} PRIVATE <boost/asio.hpp>)
endfunction()

# Tests are discovered when ctest runs (PRE_TEST), so a build never runs a test binary.
function(sip_test name)
  cmake_parse_arguments(ARG "ASIO_PCH;NO_MAIN;TSAN" "TIMEOUT;RESOURCE_LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  # The tsan build holds only the concurrency tests (marked TSAN), built by target "tsan_tests".
  if(SIP_SANITIZE STREQUAL "thread")
    if(NOT ARG_TSAN)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY SIP_TSAN_TESTS ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${SIP_WARNINGS})
  if(ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  if(ARG_ASIO_PCH)
    sip_asio_pch(${name})
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
            ENVIRONMENT "SIP_SOURCE_DIR=${CMAKE_SOURCE_DIR};SIP_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

include(GoogleTest)
