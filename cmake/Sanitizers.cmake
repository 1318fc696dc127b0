# Sanitizer builds (the asan and tsan presets). Included from the top CMakeLists.txt before any
# target, so that every target is instrumented alike.

# "address,undefined" or "thread": instruments the server and every test binary.
set(TARNWICK_SANITIZE "" CACHE STRING "sanitizers to build with (address,undefined | thread)")
if(TARNWICK_SANITIZE)
  # A finding aborts the process, so a test (or a server under test) cannot pass over it.
  add_compile_options(-fsanitize=${TARNWICK_SANITIZE} -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TARNWICK_SANITIZE})
  if(TARNWICK_SANITIZE MATCHES "undefined")
    # The vptr check proves an object readable by writing it into a pipe. A server out of
    # descriptors, which the load tests cause on purpose, has no pipe to make, and its first
    # virtual call of each type is then reported as a bad object although it is sound.
    # AddressSanitizer still catches calls through freed or wild pointers.
    add_compile_options(-fno-sanitize=vptr)
    add_link_options(-fno-sanitize=vptr)
  endif()
endif()
