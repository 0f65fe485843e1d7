# Compiler launcher, warnings and sanitizers shared by every target of ours.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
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
