# The Windows build, cross-built on Linux with cmake/mingw-w64.cmake:
#   OpenSSL 3, zlib, nghttp2 and libcurl: static libraries built for Windows,
#     found through TC_MINGW_PREFIXES (see tools/mingw-deps.sh);
#   Boost: headers only, from TC_BOOST_INCLUDE_DIR (a folder holding nothing
#     but a link "boost" to Boost's header folder), Boost.JSON in its
#     header-only form (src/platform/boost_json_impl.cpp);
#   for now the program alone is built here (./run build-windows).
if(TC_SANITIZE)
  message(FATAL_ERROR "TC_SANITIZE: the sanitizers are not part of the MinGW-w64 toolchain")
endif()

set(TC_BOOST_INCLUDE_DIR "" CACHE PATH "folder holding only a link 'boost' to Boost's headers")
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
