# Every outside library, found once here and exposed as one imported target each.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81 REQUIRED CONFIG)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Protobuf REQUIRED)

pkg_check_modules(re2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(cares REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(uuid REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(argon2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ldap REQUIRED IMPORTED_TARGET ldap)
pkg_check_modules(icu REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(grpcpp REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(gst REQUIRED IMPORTED_TARGET gstreamer-1.0)
pkg_check_modules(gstsdp REQUIRED IMPORTED_TARGET gstreamer-sdp-1.0)
pkg_check_modules(gstwebrtc REQUIRED IMPORTED_TARGET gstreamer-webrtc-1.0)
pkg_check_modules(gstapp REQUIRED IMPORTED_TARGET gstreamer-app-1.0)
pkg_check_modules(gstrtp REQUIRED IMPORTED_TARGET gstreamer-rtp-1.0)
# The WebRTC peer's own transport: ICE, SRTP (DTLS is OpenSSL's)
pkg_check_modules(nice REQUIRED IMPORTED_TARGET nice)
pkg_check_modules(srtp2 REQUIRED IMPORTED_TARGET libsrtp2)
pkg_check_modules(usrsctp REQUIRED IMPORTED_TARGET usrsctp)

find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
find_program(PROTOC_PROGRAM protoc REQUIRED)

# Asio as we use it everywhere: no deprecated names, io_uring off, standard coroutines.
add_library(sip_asio INTERFACE)
target_link_libraries(sip_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(sip_asio INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_STD_COROUTINE
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
