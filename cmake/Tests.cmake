# The test binaries: unit tests per layer, the end-to-end tests against the built binary, and
# the public API's tests built as a user builds against the library. Included after every
# target they link.

# Off by default when another project adds this one with add_subdirectory.
option(TARNWICK_TESTS "build the tests" ${PROJECT_IS_TOP_LEVEL})
if(TARNWICK_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  find_package(CURL REQUIRED)
  include(GoogleTest)

  function(tarnwick_test name lib)
    file(GLOB sources CONFIGURE_DEPENDS ${ARGN})
    if(NOT sources)
      # Nothing to build yet; an empty test target would fail to configure.
      return()
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${lib} GTest::gtest_main)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endfunction()

  tarnwick_test(json_tests tarnwick_json tests/json/*_test.cpp)
  tarnwick_test(http_tests tarnwick_http tests/http/*_test.cpp)
  tarnwick_test(app_tests tarnwick_app tests/app/*_test.cpp tests/companion/*_test.cpp
                tests/mock/*_test.cpp)
  # The config test holds the library's option defaults against the binary's.
  target_include_directories(app_tests PRIVATE include)

  # End-to-end tests start the real binary on free loopback ports and talk to it with libcurl
  # and raw sockets.
  tarnwick_test(e2e_tests tarnwick_app tests/e2e/*.cpp)
  target_include_directories(e2e_tests PRIVATE tests/e2e tests/support)
  target_link_libraries(e2e_tests PRIVATE CURL::libcurl)
  target_compile_definitions(e2e_tests PRIVATE TARNWICK_BINARY="$<TARGET_FILE:tarnwick>")
  add_dependencies(e2e_tests tarnwick)
endif()

if(TARNWICK_TESTS)
  # Built as a user builds against the library: its header and its target, nothing of src/.
  add_executable(api_tests tests/api/api_test.cpp)
  target_include_directories(api_tests PRIVATE tests/support)
  # OpenSSL only makes the test's own certificates.
  target_link_libraries(api_tests PRIVATE tarnwick::tarnwick GTest::gtest_main CURL::libcurl
                                          OpenSSL::Crypto)
  gtest_discover_tests(api_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()

if(TARGET app_tests)
  # The manual is checked against --help, and the documents that name the version against it.
  target_compile_definitions(app_tests PRIVATE TARNWICK_MANPAGE="${CMAKE_SOURCE_DIR}/docs/tarnwick.1"
                             TARNWICK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
