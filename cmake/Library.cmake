# The library target and its installed CMake package.

# ---- The library: tarnwick inside a C++ test process -------------------------------------------
# tarnwick::tarnwick is include/tarnwick/tarnwick.h over the app layers. Its users see only that
# header: the layers (and so Asio, Beast, nghttp2 and OpenSSL) come in at link time alone. It is
# installed as the "library" component with a CMake package; the Debian package and the image
# leave that component out.
#
# The installed archive holds the layers' objects too, and its link interface names the shared
# objects of OpenSSL and nghttp2 by their full path under their soname (libssl.so.3, not the
# development link libssl.so): a consumer links with the runtime packages alone, and its
# find_package(tarnwick) looks for none of Boost, OpenSSL, nghttp2 or pkg-config, whose
# headers the public header does not need. Always the shared objects, also when the binary
# links the archives (TARNWICK_STATIC_LIBS): a test that links libcurl loads OpenSSL's shared
# objects anyway, and one OpenSSL in a process is enough.
include(CMakePackageConfigHelpers)
add_library(tarnwick_lib STATIC src/api/tarnwick.cpp $<TARGET_OBJECTS:tarnwick_app>
                                $<TARGET_OBJECTS:tarnwick_companion> $<TARGET_OBJECTS:tarnwick_mock>
                                $<TARGET_OBJECTS:tarnwick_http> $<TARGET_OBJECTS:tarnwick_json>)
add_library(tarnwick::tarnwick ALIAS tarnwick_lib)
set_target_properties(tarnwick_lib PROPERTIES OUTPUT_NAME tarnwick EXPORT_NAME tarnwick)
target_include_directories(tarnwick_lib PUBLIC
                           $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(tarnwick_lib PUBLIC cxx_std_20)
# In this tree the layers' targets bring their headers and their own link interfaces (their
# archives hold the same objects as this one, so nothing is linked twice).
target_link_libraries(tarnwick_lib PRIVATE $<BUILD_INTERFACE:tarnwick_app>)

set(TARNWICK_RUNTIME_LIBS "")
foreach(lib IN ITEMS ${OPENSSL_SSL_LIBRARY} ${OPENSSL_CRYPTO_LIBRARY} ${NGHTTP2_LINK_LIBRARIES})
  file(REAL_PATH "${lib}" real)
  get_filename_component(dir "${real}" DIRECTORY)
  set(runtime "${real}")
  if(CMAKE_OBJDUMP)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p "${real}" OUTPUT_VARIABLE dump ERROR_QUIET)
    if(dump MATCHES "SONAME +([^ \n]+)" AND EXISTS "${dir}/${CMAKE_MATCH_1}")
      set(runtime "${dir}/${CMAKE_MATCH_1}")
    endif()
  endif()
  list(APPEND TARNWICK_RUNTIME_LIBS "${runtime}")
endforeach()
target_link_libraries(tarnwick_lib INTERFACE
                      "$<INSTALL_INTERFACE:${TARNWICK_RUNTIME_LIBS};Threads::Threads>")

install(TARGETS tarnwick_lib EXPORT tarnwickTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library)
install(DIRECTORY include/tarnwick DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT library)
set(TARNWICK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarnwick)
install(EXPORT tarnwickTargets NAMESPACE tarnwick:: DESTINATION ${TARNWICK_CMAKE_DIR}
        COMPONENT library)
configure_package_config_file(cmake/tarnwickConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/tarnwickConfig.cmake
                              INSTALL_DESTINATION ${TARNWICK_CMAKE_DIR})
# 0.x: a new minor version may change the API.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarnwickConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarnwickConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tarnwickConfigVersion.cmake
        DESTINATION ${TARNWICK_CMAKE_DIR} COMPONENT library)
