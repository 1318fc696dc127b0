# The Debian package (scripts/package.sh).

# cpack (scripts/package.sh): tarnwick_VERSION_ARCH.deb. Its dependencies are found from the
# binary by dpkg-shlibdeps; packaging/deb-layout.cmake gives the staged tree Debian's layout
# (compressed manual and changelog, the copyright file) before it is packed.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR "tarnwick maintainers")
set(CPACK_PACKAGE_CONTACT "tarnwick maintainers <maintainers@users.noreply.c-seed-2412c39c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mock of a load-balancer appliance's management REST API")
set(CPACK_PACKAGE_DESCRIPTION [=[
tarnwick stands in for a load-balancer appliance's management REST API, so that
a certificate-deployment client can be tested from end to end without the
appliance: login, file uploads, certificate and key objects, transactions and
client-SSL profiles, in the appliance's paths and JSON shapes. It serves HTTPS
(HTTP/2 and HTTP/1.1) and plain HTTP/1.x and keeps all state in memory. An
optional admin listener lets a test read the state and the journal of requests
and inject faults.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/deb-layout.cmake)
set(CPACK_TARNWICK_SOURCE_DIR ${CMAKE_SOURCE_DIR})
# The package holds the binary, its manual and documents: not the "library" component.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};tarnwick;Unspecified;/")
include(CPack)
