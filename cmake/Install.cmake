# Install rules (make install, and the packages: debian/ builds the .deb from
# them, scripts/package.sh the Windows zip).
#
# Linux: bin/imgcollect, the man page share/man/man1/imgcollect.1, and
# share/doc/imgcollect/ with the README, the example settings, LICENSE and
# docs/, which the README links to.
# The shared libraries the program uses come with their own notices (on
# Debian, each library's package installs its copyright file).
# Windows (the zip): imgcollect.exe, README.md, docs/, config.example.yaml,
# LICENSE.txt and licenses/<library>/, the license texts of every library
# linked into the .exe.

if(WIN32)
  install(TARGETS imgcollect RUNTIME DESTINATION .)
  install(FILES README.md config.example.yaml DESTINATION .)
  install(DIRECTORY docs/ DESTINATION docs FILES_MATCHING PATTERN "*.md")
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  install(CODE "
    set(IMGC_NOTICES_DESTINATION licenses)
    set(IMGC_NOTICES_DEPS_PREFIX \"${IMGC_WINDOWS_DEPS_PREFIX}\")
    set(IMGC_NOTICES_COMPILER \"${CMAKE_CXX_COMPILER}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallNotices.cmake\")")
else()
  include(GNUInstallDirs)
  install(TARGETS imgcollect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES doc/imgcollect.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md config.example.yaml LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
endif()
