# The two shapes every directory uses: one static library, and its tests.
#
#   sip_library(<target> SOURCES a.cc b.cc [DEPS x y] [ASIO_PCH | GRPC_PCH] [NO_UNITY])
#   sip_test(<target> SOURCES a_test.cc [DEPS x y] [LABELS unit] [TSAN] [TIMEOUT s] [RESOURCE_LOCK r]
#            [ASIO_PCH | GRPC_PCH] [NO_UNITY] [SLOW <test> [<test>...]])
#
# Target names are the directory path with "/" turned into "_": pkg/common/async ->
# pkg_common_async. Include paths start at the repository root.

# ---- precompiled headers ----
# The outside headers that most of our compile time goes into: GoogleTest (every test), Asio,
# and gRPC with protobuf. Each set is compiled once per build tree, in a small target of its
# own, and every target asking for it reuses that one (REUSE_FROM). GCC takes a precompiled
# header only into a unit compiled with the same code-model flags, so a set has one owner for
# libraries (-fPIC) and one for test programs (-fPIE), and a user links what its owner links,
# so that definitions agree too (-Winvalid-pch, which CMake adds, says when not).
set(SIP_PCH_HEADERS_asio <boost/asio.hpp>)
set(SIP_PCH_DEPS_asio sip_asio)
# What the generated service code includes (proto/CMakeLists.txt compiles it with these too).
set(SIP_PCH_HEADERS_protocols
  <google/protobuf/descriptor.h> <google/protobuf/extension_set.h>
  <google/protobuf/generated_message_reflection.h> <google/protobuf/io/coded_stream.h>
  <google/protobuf/message.h> <google/protobuf/reflection_ops.h> <google/protobuf/repeated_field.h>
  <google/protobuf/wire_format.h>
  <grpcpp/grpcpp.h> <grpcpp/generic/async_generic_service.h> <grpcpp/impl/client_unary_call.h>
  <grpcpp/impl/codegen/server_callback_handlers.h> <grpcpp/impl/rpc_service_method.h>
  <grpcpp/impl/service_type.h> <grpcpp/support/async_stream.h> <grpcpp/support/async_unary_call.h>
  <grpcpp/support/client_callback.h> <grpcpp/support/message_allocator.h>
  <grpcpp/support/method_handler.h> <grpcpp/support/server_callback.h> <grpcpp/support/sync_stream.h>)
set(SIP_PCH_HEADERS_grpc <boost/asio.hpp> ${SIP_PCH_HEADERS_protocols})
set(SIP_PCH_DEPS_grpc sip_asio PkgConfig::grpcpp protobuf::libprotobuf)
set(SIP_PCH_HEADERS_test <gtest/gtest.h> <gmock/gmock.h>)
set(SIP_PCH_DEPS_test GTest::gtest GTest::gmock)
# Test programs and libraries are compiled as threaded code (_REENTRANT), as the GStreamer flags
# of some of them ask, so that all of them agree with their compiled headers (clang refuses a
# header compiled otherwise).
set(SIP_PCH_OPTIONS_EXE -pthread)
set(SIP_PCH_OPTIONS_LIB -pthread)

# sip_pch(<target> <set> LIB|EXE): <target> reuses the owner's compiled headers of <set>; a test
# program's sets also hold GoogleTest.
function(sip_pch name set kind)
  set(owner sip_pch_${set}_${kind})
  if(NOT TARGET ${owner})
    set(headers ${SIP_PCH_HEADERS_${set}})
    set(deps ${SIP_PCH_DEPS_${set}})
    set(source "${CMAKE_BINARY_DIR}/pch/${owner}.cc")
    if(kind STREQUAL "EXE")
      if(NOT set STREQUAL "test")
        list(APPEND headers ${SIP_PCH_HEADERS_test})
        list(APPEND deps ${SIP_PCH_DEPS_test})
      endif()
      file(CONFIGURE OUTPUT "${source}" CONTENT "int main() { return 0; }\n")
      add_executable(${owner} EXCLUDE_FROM_ALL "${source}")
    else()
      file(CONFIGURE OUTPUT "${source}" CONTENT "// Owner of precompiled headers only.\n")
      add_library(${owner} STATIC EXCLUDE_FROM_ALL "${source}")
    endif()
    target_compile_options(${owner} PRIVATE ${SIP_WARNINGS} ${SIP_PCH_OPTIONS_${kind}})
    target_link_libraries(${owner} PRIVATE ${deps})
    target_precompile_headers(${owner} PRIVATE ${headers})
  endif()
  # The user links what the owner links, so that the definitions agree (Asio's, for one).
  target_link_libraries(${name} PRIVATE ${SIP_PCH_DEPS_${set}})
  target_compile_options(${name} PRIVATE ${SIP_PCH_OPTIONS_${kind}})
  target_precompile_headers(${name} REUSE_FROM ${owner})
endfunction()

# The set a target asks for: GRPC_PCH (which holds Asio too) over ASIO_PCH.
function(sip_pch_set out asio grpc)
  if(grpc)
    set(${out} grpc PARENT_SCOPE)
  elseif(asio)
    set(${out} asio PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

option(SIP_UNITY_LIBRARIES "Compile the sources of one library together, a few at a time" ON)
option(SIP_UNITY_TESTS "Compile the test files of one test program together" ON)
set(SIP_UNITY_BATCH 8 CACHE STRING "At most this many source files in one unity unit")

function(sip_library name)
  cmake_parse_arguments(ARG "ASIO_PCH;GRPC_PCH;INTERFACE;NO_UNITY" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY SIP_LIBRARIES ${name})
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
  # The sources of a library are compiled a batch at a time as one unit (SIP_UNITY_LIBRARIES,
  # default on): each of them reads Asio, gRPC or the standard library's headers again and
  # instantiates the same templates again. File-local names must therefore differ between the
  # files of one library; NO_UNITY keeps a library's files apart.
  if(SIP_UNITY_LIBRARIES AND NOT ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SIP_UNITY_BATCH})
  endif()
  sip_pch_set(set "${ARG_ASIO_PCH}" "${ARG_GRPC_PCH}")
  if(set)
    sip_pch(${name} ${set} LIB)
  endif()
endfunction()

# Tests are discovered when ctest runs (PRE_TEST), so a build never runs a test binary.
function(sip_test name)
  cmake_parse_arguments(ARG "ASIO_PCH;GRPC_PCH;NO_MAIN;NO_UNITY;TSAN" "TIMEOUT;RESOURCE_LOCK;SLOW_TIMEOUT"
                        "SOURCES;DEPS;LABELS;SLOW" ${ARGN})
  # The tsan build holds only the concurrency tests (marked TSAN), built by target "tsan_tests".
  if(SIP_SANITIZE STREQUAL "thread")
    if(NOT ARG_TSAN)
      return()
    endif()
    set_property(GLOBAL APPEND PROPERTY SIP_TSAN_TESTS ${name})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(SIP_SANITIZE STREQUAL "thread")
    target_sources(${name} PRIVATE "${CMAKE_SOURCE_DIR}/test/tsan/suppressions.cc")
  endif()
  # The test files of one program are compiled as one unit (SIP_UNITY_TESTS, default on): each
  # of them reads GoogleTest and the headers under test again, which costs most of its time.
  # NO_UNITY keeps apart the files that give a local helper the same name.
  if(SIP_UNITY_TESTS AND NOT ARG_NO_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${SIP_UNITY_BATCH})
  endif()
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${SIP_WARNINGS})
  if(ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  sip_pch_set(set "${ARG_ASIO_PCH}" "${ARG_GRPC_PCH}")
  if(NOT set)
    set(set test)
  endif()
  sip_pch(${name} ${set} EXE)
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # The discovery hands its properties on as one flat list, which cannot hold a list value: the
  # first label goes with it, and a script run after it sets all of them (sip_test_labels).
  list(GET ARG_LABELS 0 first_label)
  set(props LABELS ${first_label})
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # One variable: a second one would be split off the list as a property name of its own.
  set(env ENVIRONMENT "SIP_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(NOT ARG_SLOW)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ${props} TIMEOUT ${ARG_TIMEOUT} ${env})
    sip_test_labels(${name} "${ARG_LABELS}")
    return()
  endif()
  # The tests named in SLOW (GoogleTest names, Suite.Name) are registered apart, with their own
  # timeout (SLOW_TIMEOUT) and a cost that makes CTest start them first: a long test started
  # last would run alone at the end while the other cores idle.
  if(NOT ARG_SLOW_TIMEOUT)
    set(ARG_SLOW_TIMEOUT ${ARG_TIMEOUT})
  endif()
  list(JOIN ARG_SLOW ":" slow)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${slow}"
                       PROPERTIES ${props} TIMEOUT ${ARG_TIMEOUT} ${env})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${slow}" TEST_LIST ${name}_SLOW_TESTS
                       PROPERTIES ${props} TIMEOUT ${ARG_SLOW_TIMEOUT} COST 1000 ${env})
  sip_test_labels(${name} "${ARG_LABELS}")
endfunction()

# Sets every label of a test program's discovered tests when it has more than one; runs after
# the discovery's own script, which defines the lists of their names.
function(sip_test_labels name labels)
  list(LENGTH labels count)
  if(count LESS 2)
    return()
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${script}" "foreach(test IN LISTS ${name}_TESTS ${name}_SLOW_TESTS)\n"
             "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
             "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

include(GoogleTest)

# sip_asio_free(<target>): the target's own files cannot include Asio, nor anything built on it
# (pkg/common/async, the transaction interfaces): its include path starts with a copy of
# Boost's Asio header tree in which every header is an #error.
function(sip_asio_free name)
  set(root "${CMAKE_BINARY_DIR}/asio_free")
  if(NOT EXISTS "${root}/boost/asio.hpp")
    find_path(SIP_BOOST_INCLUDE boost/asio.hpp REQUIRED)
    file(GLOB_RECURSE headers RELATIVE "${SIP_BOOST_INCLUDE}" "${SIP_BOOST_INCLUDE}/boost/asio/*")
    foreach(header IN LISTS headers ITEMS boost/asio.hpp)
      file(WRITE "${root}/${header}"
           "#error \"this target is built free of Asio (sip_asio_free): it may not include <${header}>, nor a header of ours built on it\"\n")
    endforeach()
  endif()
  target_include_directories(${name} BEFORE PRIVATE "${root}")
endfunction()
