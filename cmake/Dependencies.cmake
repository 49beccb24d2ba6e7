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
  # What libcurl's own libcurl.pc lists: Winsock, timers, Schannel's
  # certificate store (crypt32), the random source (bcrypt).
  set_property(TARGET imgc::curl PROPERTY INTERFACE_LINK_LIBRARIES
    imgc_windows_nghttp2 imgc::zlib ws2_32 winmm crypt32 bcrypt advapi32)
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

if(NOT TARGET imgc::curl)
  find_package(CURL REQUIRED)
  add_library(imgc::curl INTERFACE IMPORTED)
  target_link_libraries(imgc::curl INTERFACE CURL::libcurl)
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
