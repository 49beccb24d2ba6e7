# Third-party libraries, each behind one imported target of ours (imgc::*), so
# that native and cross builds can find them in their own ways.
find_package(PkgConfig REQUIRED)

if(NOT TARGET imgc::curl)
  find_package(CURL REQUIRED)
  add_library(imgc::curl INTERFACE IMPORTED)
  target_link_libraries(imgc::curl INTERFACE CURL::libcurl)
endif()

if(NOT TARGET imgc::yaml)
  pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
  add_library(imgc::yaml INTERFACE IMPORTED)
  target_link_libraries(imgc::yaml INTERFACE PkgConfig::YAML)
endif()

if(NOT TARGET imgc::simdjson)
  find_package(simdjson REQUIRED)
  add_library(imgc::simdjson INTERFACE IMPORTED)
  target_link_libraries(imgc::simdjson INTERFACE simdjson::simdjson)
endif()

if(NOT TARGET imgc::zlib)
  find_package(ZLIB REQUIRED)
  add_library(imgc::zlib INTERFACE IMPORTED)
  target_link_libraries(imgc::zlib INTERFACE ZLIB::ZLIB)
endif()
