# The release preset's static linking of OpenSSL, nghttp2 and the C++ runtime. Included after
# the packages are found, since it points their imported targets at the archives.

# Links OpenSSL, nghttp2 and the C++ runtime into the binary instead of loading them at each
# start: resolving their symbols and relocating them took about a third of the time from exec
# to both ports answering, which a test suite that starts a mock per test pays every time. On
# in the release preset; off by default and for the Debian package, whose binary should pick up
# the distribution's OpenSSL security updates without a rebuild.
option(TARNWICK_STATIC_LIBS "link OpenSSL, nghttp2 and the C++ runtime statically" OFF)

if(TARNWICK_STATIC_LIBS)
  # The archives beside the shared objects found above, under names of their own: FindOpenSSL
  # keeps what it found first in the cache, so its own static switch would not take in a build
  # folder that was once configured without it.
  get_filename_component(openssl_dir ${OPENSSL_SSL_LIBRARY} DIRECTORY)
  find_library(TARNWICK_SSL_ARCHIVE libssl.a HINTS ${openssl_dir} REQUIRED)
  find_library(TARNWICK_CRYPTO_ARCHIVE libcrypto.a HINTS ${openssl_dir} REQUIRED)
  find_library(TARNWICK_NGHTTP2_ARCHIVE libnghttp2.a HINTS ${NGHTTP2_LIBRARY_DIRS} REQUIRED)
  set_target_properties(OpenSSL::SSL PROPERTIES IMPORTED_LOCATION ${TARNWICK_SSL_ARCHIVE})
  set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${TARNWICK_CRYPTO_ARCHIVE})
  # What libcrypto.a needs of its own: the loader (for engines and providers) and threads.
  set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS}
                                                                               Threads::Threads)
  set_property(TARGET PkgConfig::NGHTTP2 PROPERTY INTERFACE_LINK_LIBRARIES
                                                  ${TARNWICK_NGHTTP2_ARCHIVE})
endif()
