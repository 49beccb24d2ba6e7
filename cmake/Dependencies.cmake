# Third-party libraries, each behind one imported target of ours (imgc::*), so
# that native and cross builds can find them in their own ways.

# Windows. libcurl's headers include <windows.h>: keep its min and max macros
# and its rarely used parts out of every file of the project.
if(WIN32)
  add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN)
endif()

# simdjson: major version 3 only. The completion of cut-short result pages
# (src/search_repair.h) relies on where its On-Demand reader stops, which a
# new major version may change.
set(IMGC_SIMDJSON_MAJOR 3)
function(imgc_check_simdjson_version version where)
  if(NOT version MATCHES "^${IMGC_SIMDJSON_MAJOR}\\.")
    message(FATAL_ERROR "simdjson ${IMGC_SIMDJSON_MAJOR}.x is needed, but ${where} holds simdjson "
                        "'${version}'. The reading of result pages is tested against "
                        "${IMGC_SIMDJSON_MAJOR}.x only: install a ${IMGC_SIMDJSON_MAJOR}.x release.")
  endif()
endfunction()

# libyaml: 0.2.5 only. The config reader mends the places where libyaml 0.2.5
# reads a file otherwise than YAML 1.1, recognising some of them by its
# problem texts (src/config_libyaml.h); another release may word those texts
# or read those characters otherwise, and a mend would then misfire.
set(IMGC_LIBYAML_VERSION 0.2.5)
function(imgc_check_libyaml_version version where)
  if(NOT version STREQUAL IMGC_LIBYAML_VERSION)
    message(FATAL_ERROR "libyaml ${IMGC_LIBYAML_VERSION} is needed, but ${where} holds libyaml "
                        "'${version}'. The config reader mends libyaml ${IMGC_LIBYAML_VERSION}'s own "
                        "readings and problem texts (src/config_libyaml.h), which another version "
                        "may change: build against libyaml ${IMGC_LIBYAML_VERSION}.")
  endif()
endfunction()

# libcurl: 7.88.1 or later. Its behaviour on misbehaving servers, in HTTP/2
# and in TLS changes between releases, and the web client is tested on
# 7.88.1 (Debian 12), the release of Debian 13 and that of Debian unstable
# (make test-lanes); an older one is untested ground.
set(IMGC_CURL_OLDEST 7.88.1)
# The version that curl/curlver.h in folder `include` declares, checked, and
# printed so that a build log tells which libcurl a build and its tests use.
function(imgc_check_curl_version include where)
  set(header ${include}/curl/curlver.h)
  if(NOT EXISTS ${header})
    message(FATAL_ERROR "${header} is missing: ${where} holds no libcurl headers")
  endif()
  file(STRINGS ${header} version_line REGEX "^#define LIBCURL_VERSION ")
  string(REGEX REPLACE "^#define LIBCURL_VERSION \"([0-9.]*).*" "\\1" version "${version_line}")
  if(version STREQUAL "" OR version VERSION_LESS IMGC_CURL_OLDEST)
    message(FATAL_ERROR "libcurl ${IMGC_CURL_OLDEST} or later is needed, but ${where} holds libcurl "
                        "'${version}' (${header}). The web client is tested on ${IMGC_CURL_OLDEST} "
                        "and later releases only: install a newer libcurl, or name one with "
                        "-DIMGC_CURL_PREFIX=<prefix>.")
  endif()
  message(STATUS "libcurl ${version} (${header})")
  set(IMGC_CURL_VERSION ${version} PARENT_SCOPE)
endfunction()

# The MinGW-w64 cross build (cmake/toolchain-mingw-w64.cmake) links the static
# libraries that scripts/build-windows-deps.sh built into this prefix.
set(IMGC_WINDOWS_DEPS_PREFIX "" CACHE PATH "Prefix of the cross-built Windows libraries")
if(IMGC_WINDOWS_DEPS_PREFIX)
  function(imgc_windows_library name file)
    set(location ${IMGC_WINDOWS_DEPS_PREFIX}/lib/${file})
    if(NOT EXISTS ${location})
      message(FATAL_ERROR "${location} is missing: run scripts/build-windows-deps.sh")
    endif()
    add_library(${name} STATIC IMPORTED GLOBAL)
    set_target_properties(${name} PROPERTIES
      IMPORTED_LOCATION ${location}
      INTERFACE_INCLUDE_DIRECTORIES ${IMGC_WINDOWS_DEPS_PREFIX}/include
      INTERFACE_COMPILE_DEFINITIONS "${ARGN}")
  endfunction()
  imgc_windows_library(imgc::zlib libz.a)
  imgc_windows_library(imgc_windows_nghttp2 libnghttp2.a NGHTTP2_STATICLIB)
  imgc_windows_library(imgc::curl libcurl.a CURL_STATICLIB)
  # The Windows libraries that libcurl's own libcurl.pc lists (Winsock,
  # Schannel and SSPI, the certificate store, the random source, ...), read
  # from it: each release asks for its own.
  set(pc_file ${IMGC_WINDOWS_DEPS_PREFIX}/lib/pkgconfig/libcurl.pc)
  if(NOT EXISTS ${pc_file})
    message(FATAL_ERROR "${pc_file} is missing: run scripts/build-windows-deps.sh")
  endif()
  file(STRINGS ${pc_file} libs_line REGEX "^Libs.private:")
  string(REGEX MATCHALL "-l[A-Za-z0-9_]+" system_libraries "${libs_line}")
  list(TRANSFORM system_libraries REPLACE "^-l" "")
  list(REMOVE_ITEM system_libraries z nghttp2)
  list(REMOVE_DUPLICATES system_libraries)
  set_property(TARGET imgc::curl PROPERTY INTERFACE_LINK_LIBRARIES
    imgc_windows_nghttp2 imgc::zlib ${system_libraries})
  imgc_check_curl_version(${IMGC_WINDOWS_DEPS_PREFIX}/include
                          "IMGC_WINDOWS_DEPS_PREFIX (${IMGC_WINDOWS_DEPS_PREFIX})")
  imgc_windows_library(imgc::yaml libyaml.a YAML_DECLARE_STATIC)
  # libyaml's CMake build writes its version only into its package version
  # file (yaml.h holds none).
  set(version_file ${IMGC_WINDOWS_DEPS_PREFIX}/lib/cmake/yaml/yamlConfigVersion.cmake)
  if(NOT EXISTS ${version_file})
    message(FATAL_ERROR "${version_file} is missing: run scripts/build-windows-deps.sh")
  endif()
  file(STRINGS ${version_file} version_line REGEX "^set\\(PACKAGE_VERSION ")
  string(REGEX REPLACE "^set\\(PACKAGE_VERSION \"([^\"]*)\".*" "\\1" version "${version_line}")
  imgc_check_libyaml_version("${version}" ${version_file})
  # libidn2 with the parts of libunistring it needs built in.
  imgc_windows_library(imgc::idn2 libidn2.a IDN2_STATIC)
  imgc_windows_library(imgc::simdjson libsimdjson.a)
  set(header ${IMGC_WINDOWS_DEPS_PREFIX}/include/simdjson.h)
  file(STRINGS ${header} version_line REGEX "^#define SIMDJSON_VERSION ")
  string(REGEX REPLACE "^#define SIMDJSON_VERSION \"?([^\" ]*).*" "\\1" version "${version_line}")
  imgc_check_simdjson_version("${version}" ${header})
endif()

# Native Windows builds (MSVC with vcpkg) have no pkg-config; libyaml comes
# from its CMake package there.
if(NOT TARGET imgc::yaml AND MSVC)
  find_package(yaml CONFIG REQUIRED)
  imgc_check_libyaml_version("${yaml_VERSION}" "${yaml_DIR}")
  add_library(imgc::yaml INTERFACE IMPORTED)
  target_link_libraries(imgc::yaml INTERFACE yaml)
endif()

if(NOT MSVC)
  find_package(PkgConfig REQUIRED)
endif()

# A libcurl of its own for this build: the shared library in
# <prefix>/lib and its headers in <prefix>/include, as
# scripts/build-curl-lanes.sh installs them. The build tree's RPATH names
# that folder, so the tests and the program load this libcurl and not the
# system's (tests/web_libcurl_test.cpp checks it).
set(IMGC_CURL_PREFIX "" CACHE PATH "Prefix of a shared libcurl to use instead of the system's")
if(IMGC_CURL_PREFIX AND NOT TARGET imgc::curl)
  set(location ${IMGC_CURL_PREFIX}/lib/libcurl.so)
  if(NOT EXISTS ${location})
    message(FATAL_ERROR "${location} is missing: IMGC_CURL_PREFIX names no shared libcurl "
                        "(scripts/build-curl-lanes.sh prints the prefix of one)")
  endif()
  imgc_check_curl_version(${IMGC_CURL_PREFIX}/include "IMGC_CURL_PREFIX (${IMGC_CURL_PREFIX})")
  # The library file itself, not the link: the tests that compare the loaded
  # library with this one see one file.
  file(REAL_PATH ${location} location)
  add_library(imgc::curl SHARED IMPORTED GLOBAL)
  set_target_properties(imgc::curl PROPERTIES
    IMPORTED_LOCATION ${location}
    IMPORTED_SONAME libcurl.so.4
    INTERFACE_INCLUDE_DIRECTORIES ${IMGC_CURL_PREFIX}/include)
endif()

if(NOT TARGET imgc::curl)
  find_package(CURL REQUIRED)
  add_library(imgc::curl INTERFACE IMPORTED)
  target_link_libraries(imgc::curl INTERFACE CURL::libcurl)
  # The headers found are the libcurl's whose version counts: CMake's module
  # and curl's own package file both name their folder on the target.
  get_target_property(includes CURL::libcurl INTERFACE_INCLUDE_DIRECTORIES)
  set(curl_include "")
  foreach(include IN LISTS includes CURL_INCLUDE_DIRS)
    if(EXISTS ${include}/curl/curlver.h)
      set(curl_include ${include})
      break()
    endif()
  endforeach()
  imgc_check_curl_version("${curl_include}" "the libcurl that find_package(CURL) found")
endif()

# nghttp2, libcurl's HTTP/2 library: the web client watches the frames it
# reads for libcurl (src/web_h2_frames.h). Native Windows builds (MSVC) leave
# the watch out.
if(NOT TARGET imgc::nghttp2)
  if(TARGET imgc_windows_nghttp2)
    add_library(imgc::nghttp2 ALIAS imgc_windows_nghttp2)
  elseif(NOT MSVC)
    pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
    add_library(imgc::nghttp2 INTERFACE IMPORTED)
    target_link_libraries(imgc::nghttp2 INTERFACE PkgConfig::NGHTTP2)
  endif()
endif()

# OpenSSL, the TLS library of the libcurl this builds with everywhere but on
# Windows (Schannel there): the web client asks it whether it holds bytes of
# a connection that libcurl has not read.
if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS SSL)
  add_library(imgc::openssl INTERFACE IMPORTED)
  target_link_libraries(imgc::openssl INTERFACE OpenSSL::SSL)
endif()

if(NOT TARGET imgc::yaml)
  pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
  imgc_check_libyaml_version("${YAML_VERSION}" "pkg-config's yaml-0.1 (${YAML_PREFIX})")
  add_library(imgc::yaml INTERFACE IMPORTED)
  target_link_libraries(imgc::yaml INTERFACE PkgConfig::YAML)
endif()

if(NOT TARGET imgc::simdjson)
  # simdjson's package file takes only its own major and minor version, so
  # the major version is checked here.
  find_package(simdjson REQUIRED)
  imgc_check_simdjson_version("${simdjson_VERSION}" "${simdjson_DIR}")
  add_library(imgc::simdjson INTERFACE IMPORTED)
  target_link_libraries(imgc::simdjson INTERFACE simdjson::simdjson)
endif()

if(NOT TARGET imgc::zlib)
  find_package(ZLIB REQUIRED)
  add_library(imgc::zlib INTERFACE IMPORTED)
  target_link_libraries(imgc::zlib INTERFACE ZLIB::ZLIB)
endif()

# libidn2: the mapping of international host names (src/web_idna.h). Native
# Windows builds (MSVC with vcpkg) find its library and header.
if(NOT TARGET imgc::idn2)
  if(MSVC)
    find_path(IDN2_INCLUDE_DIR idn2.h REQUIRED)
    find_library(IDN2_LIBRARY NAMES idn2 libidn2 REQUIRED)
    add_library(imgc::idn2 UNKNOWN IMPORTED)
    set_target_properties(imgc::idn2 PROPERTIES IMPORTED_LOCATION ${IDN2_LIBRARY}
                          INTERFACE_INCLUDE_DIRECTORIES ${IDN2_INCLUDE_DIR})
  else()
    pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
    add_library(imgc::idn2 INTERFACE IMPORTED)
    target_link_libraries(imgc::idn2 INTERFACE PkgConfig::IDN2)
  endif()
endif()
