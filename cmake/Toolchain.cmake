# Compiler launcher, warnings and sanitizers shared by every target of ours.

# ccache where there is one; without it the compiler runs directly. Paths below the source
# tree are hashed relative to it, so that the build trees of one checkout (dev and tsan build
# the generated protobuf library alike) and other checkouts of the tree share their results;
# the sloppiness lets it cache units that use a precompiled header, and the depend mode spares
# a cache miss the extra preprocessor run.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(sip_launcher "${CMAKE_COMMAND}" -E env "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}"
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" "CCACHE_DEPEND=1"
      "${CCACHE_PROGRAM}")
  set(CMAKE_C_COMPILER_LAUNCHER ${sip_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${sip_launcher})
endif()

# lld where there is one: it links a sanitized test program with its debug information several
# times faster than the BFD linker, and a build links some sixty of them.
find_program(SIP_LLD ld.lld)
if(SIP_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# SIP_SANITIZE: empty, "address,undefined" (dev) or "thread" (tsan).
set(SIP_SANITIZE "" CACHE STRING "Sanitizers for every target (e.g. address,undefined or thread)")
if(SIP_SANITIZE)
  add_compile_options(-fsanitize=${SIP_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${SIP_SANITIZE})
  if(SIP_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Our own code builds with these; generated code (protobuf) does not.
set(SIP_WARNINGS -Wall -Wextra)
