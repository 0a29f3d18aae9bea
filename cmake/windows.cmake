# The Windows build, cross-built on Linux with cmake/mingw-w64.cmake:
#   OpenSSL 3, zlib, nghttp2 and libcurl: static libraries built for Windows,
#     found through TC_MINGW_PREFIXES (see tools/mingw-deps.sh);
#   Boost: headers only, from TC_BOOST_INCLUDE_DIR (a folder holding nothing
#     but a link "boost" to Boost's header folder), Boost.JSON in its
#     header-only form (src/platform/boost_json_impl.cpp);
#   GoogleTest: built here from the sources libgtest-dev installs;
#   the test programs run under Wine when TC_WINE_PREFIX is set
#   (./run test-windows); without it only the programs are built.
if(TC_SANITIZE OR TC_TSAN)
  message(FATAL_ERROR "TC_SANITIZE, TC_TSAN: the sanitizers are not part of the MinGW-w64 toolchain")
endif()

set(TC_BOOST_INCLUDE_DIR "" CACHE PATH "folder holding only a link 'boost' to Boost's headers")
set(TC_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(TC_WINE_PREFIX "" CACHE PATH "Wine prefix the test programs run in (empty: not run here)")
set(TC_WINE_OPENSSL_DIR "" CACHE PATH "OpenSSL for Windows whose bin/openssl.exe the tests run")
if(NOT IS_DIRECTORY "${TC_BOOST_INCLUDE_DIR}/boost")
  message(FATAL_ERROR "TC_BOOST_INCLUDE_DIR must name a folder holding a link 'boost' to Boost's headers")
endif()

find_package(Threads REQUIRED)
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)

add_library(Boost::json INTERFACE IMPORTED)
set_target_properties(Boost::json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${TC_BOOST_INCLUDE_DIR}")
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${TC_BOOST_INCLUDE_DIR}")

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(${TC_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
if(NOT TARGET GTest::gtest)
  add_library(GTest::gtest ALIAS gtest)
endif()

# The test programs (and their discovery at build time) run through a small
# script that sets up Wine; it runs any of them by hand as well:
#   build-windows/wine-run build-windows/server_test.exe --gtest_filter='Listener.*'
if(TC_WINE_PREFIX)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
                 @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
  # Wine sees the Linux file system as drive Z:.
  set(TC_TEST_SOURCE_DIR "Z:${CMAKE_SOURCE_DIR}")
  set(TC_TEST_BINARY_DIR "Z:${CMAKE_BINARY_DIR}")
endif()

# What the core library needs on Windows beyond the libraries' own links.
function(tc_windows_core target)
  # Boost.JSON's compiled part goes into this library.
  target_compile_definitions(${target} PRIVATE TC_BOOST_JSON_HEADER_ONLY)
  # The system's error texts in UTF-8, like every other text here (not the
  # ANSI code page, which would garble them on the console).
  target_compile_definitions(${target} PUBLIC BOOST_SYSTEM_USE_UTF8)
  # Asio: Winsock and its extensions; OpenSSL and libcurl: the certificate
  # store and the system's random source.
  target_link_libraries(${target} PUBLIC ws2_32 mswsock crypt32 bcrypt advapi32 user32)
endfunction()

# Tests only the Windows build has: console output on a real console (Wine
# turns a pseudo-terminal into one) and redirected.
function(tc_windows_tests)
  if(NOT TC_WINE_PREFIX)
    return()
  endif()
  add_executable(console_probe ${CMAKE_SOURCE_DIR}/tests/windows/console_probe.cpp)
  target_link_libraries(console_probe PRIVATE tc_core)
  add_test(NAME ConsoleOutput.UnicodeOnAConsoleUtf8Redirected
           COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/console_output.sh ${CMAKE_BINARY_DIR}/wine-run
                   $<TARGET_FILE:console_probe>)
endfunction()
