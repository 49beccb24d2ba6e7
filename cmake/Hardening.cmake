# Hardening of optimized builds (every build type but Debug; not with the
# sanitizers or the fuzz targets), GCC and Clang only.
#
# Linux: Debian's hardening flags, as `dpkg-buildflags` gives them with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all (stack protector, _FORTIFY_SOURCE,
# format checks, PIE, full RELRO with immediate binding) and its mapping of
# the source folder to `.`, so that no build path ends up in the program.
# The optimization and debug flags it gives are left to the build type. When
# the builder gives flags of its own (CXXFLAGS, as Debian's packaging tools
# do), those are used instead. Stack clash and control-flow protection are
# added wherever the compiler takes them and the flags lack them (Debian 12's
# dpkg-buildflags has neither).
#
# Windows (MinGW-w64): ASLR (dynamic base, high-entropy addresses), DEP (NX
# compatible), the stack protector (its runtime is linked in statically, so
# the .exe needs no other DLL), no link time in the PE header and no build
# path in the program.

option(IMGCOLLECT_HARDENING "Harden optimized builds (stack protector, ASLR, full RELRO...)" ON)
if(NOT IMGCOLLECT_HARDENING OR IMGCOLLECT_SANITIZE OR IMGCOLLECT_FUZZ OR MSVC OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  return()
endif()

include(CheckCXXCompilerFlag)

if(WIN32)
  add_compile_options(-fstack-protector-strong "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
  add_link_options(-fstack-protector-strong
                   LINKER:--dynamicbase,--high-entropy-va,--nxcompat,--no-insert-timestamp)
  return()
endif()

find_program(IMGC_DPKG_BUILDFLAGS dpkg-buildflags)
mark_as_advanced(IMGC_DPKG_BUILDFLAGS)
if(IMGC_DPKG_BUILDFLAGS AND "${CMAKE_CXX_FLAGS}" STREQUAL "")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${IMGC_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-(g|O.*)$")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    else()
      add_compile_options(${flags})
    endif()
    list(JOIN flags " " joined)
    string(APPEND imgc_hardening_flags " ${joined}")
  endforeach()
endif()

foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "IMGC_HAS${flag}" supported)
  check_cxx_compiler_flag(${flag} ${supported})
  if(${supported} AND NOT "${CMAKE_CXX_FLAGS}${imgc_hardening_flags}" MATCHES "(^| )${flag}( |=|$)")
    add_compile_options(${flag})
  endif()
endforeach()

# With -fcf-protection every object of ours is marked as ready for indirect
# branch tracking and shadow stacks, but the linker keeps the mark only when
# every object is marked, and Debian 12's C library was built without them:
# its start files (Scrt1.o, crti.o, crtn.o) carry no mark. The program is
# marked by the linker then; the C library in use decides whether the
# protection is turned on at run time (Debian 12's turns it on for no program).
if(IMGC_HAS_fcf_protection AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i[3-6]86)$")
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:-z,ibt,-z,shstk" IMGC_HAS_cet_marks)
  if(IMGC_HAS_cet_marks)
    add_link_options(LINKER:-z,ibt,-z,shstk)
  endif()
endif()
