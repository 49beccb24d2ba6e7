# Install rules and packages.
#
# Linux (make install, the Debian package): bin/imgcollect, the man page
# share/man/man1/imgcollect.1, and share/doc/imgcollect/ with the README, the
# example settings and notices/<package>/, the license texts of the libraries
# the program is linked against.
# Windows (the zip): imgcollect.exe, README.md, config.example.yaml and
# licenses/<library>/, the license texts of every library linked into the .exe.

set(imgc_notices ${PROJECT_SOURCE_DIR}/cmake/InstallNotices.cmake)

if(WIN32)
  install(TARGETS imgcollect RUNTIME DESTINATION .)
  install(FILES README.md config.example.yaml DESTINATION .)
  install(CODE "
    set(IMGC_NOTICES_KIND mingw)
    set(IMGC_NOTICES_DESTINATION licenses)
    set(IMGC_NOTICES_DEPS_PREFIX \"${IMGC_WINDOWS_DEPS_PREFIX}\")
    set(IMGC_NOTICES_COMPILER \"${CMAKE_CXX_COMPILER}\")
    include(\"${imgc_notices}\")")
else()
  include(GNUInstallDirs)
  install(TARGETS imgcollect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/imgcollect.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md config.example.yaml DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(CODE "
    set(IMGC_NOTICES_KIND elf)
    set(IMGC_NOTICES_DESTINATION \"${CMAKE_INSTALL_DOCDIR}/notices\")
    set(IMGC_NOTICES_BINARY \"$<TARGET_FILE:imgcollect>\")
    set(IMGC_NOTICES_READELF \"${CMAKE_READELF}\")
    set(IMGC_NOTICES_LIBRARY_ARCHITECTURE \"${CMAKE_LIBRARY_ARCHITECTURE}\")
    include(\"${imgc_notices}\")")
endif()

set(CPACK_PACKAGE_NAME imgcollect)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "imgcollect developers")
set(CPACK_PACKAGE_CONTACT "imgcollect developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "collect images from a web image search")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME imgcollect-${PROJECT_VERSION}-windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "imgcollect reads config.yaml from the folder it is started in, asks Google's
Custom Search service for one page of image results after another, downloads
every linked image (up to three attempts each) into a folder named after the
search terms, and reports each step as one short line on standard output.")
  # Debian's layout: the man page and the longer documents gzipped.
  set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebianLayout.cmake)
endif()
include(CPack)
