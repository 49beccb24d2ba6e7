# Installs the license texts of the libraries linked into the Windows
# program (a static .exe), one folder per library under
# IMGC_NOTICES_DESTINATION (relative to the install prefix; DESTDIR is
# honoured): the libraries built by scripts/build-windows-deps.sh with the
# license texts it kept, and the runtime of the cross compiler with its Debian
# packages' copyright files. Included from the install rules
# (cmake/Install.cmake) with these set:
#   IMGC_NOTICES_DESTINATION  the folder, e.g. licenses
#   IMGC_NOTICES_DEPS_PREFIX  the prefix of the cross-built libraries
#   IMGC_NOTICES_COMPILER     the cross compiler
# A copyright file that points at a license under /usr/share/common-licenses
# gets that license's text beside it. Names without an ending get .txt.

set(imgc_dest "${CMAKE_INSTALL_PREFIX}/${IMGC_NOTICES_DESTINATION}")

# The Debian package that holds the file at `path`.
function(imgc_owning_package path out)
  execute_process(COMMAND dpkg-query -S "${path}" OUTPUT_VARIABLE owners
                  RESULT_VARIABLE status ERROR_QUIET)
  if(NOT status EQUAL 0 OR NOT owners MATCHES "^([^:, ]+)")
    message(FATAL_ERROR "no Debian package holds ${path}: its license cannot be installed")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# Installs `file` as `name` into the folder of `library`, and the common
# licenses it refers to.
function(imgc_install_notice library file name)
  set(suffix "")
  if(NOT name MATCHES "\\.")
    set(suffix .txt)
  endif()
  file(REAL_PATH "${file}" file)  # a symbolic link would be installed as one
  file(INSTALL DESTINATION "${imgc_dest}/${library}" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${file}" RENAME "${name}${suffix}")
  if(NOT name MATCHES "^copyright")
    return()
  endif()
  file(READ "${file}" text)
  string(REGEX MATCHALL "/usr/share/common-licenses/[A-Za-z0-9+_.-]*[A-Za-z0-9+]" named "${text}")
  list(REMOVE_DUPLICATES named)
  set(installed "")
  foreach(license IN LISTS named)
    if(EXISTS "${license}")
      file(REAL_PATH "${license}" license)  # GPL is GPL-3, under another name
      get_filename_component(license_name "${license}" NAME)
      list(FIND installed "${license}" seen)
      if(seen GREATER -1)
        continue()
      endif()
      list(APPEND installed "${license}")
      file(INSTALL DESTINATION "${imgc_dest}/${library}" TYPE FILE
           PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
           FILES "${license}" RENAME "${license_name}${suffix}")
    endif()
  endforeach()
endfunction()

file(GLOB libraries LIST_DIRECTORIES true "${IMGC_NOTICES_DEPS_PREFIX}/share/licenses/*")
if(NOT libraries)
  message(FATAL_ERROR "${IMGC_NOTICES_DEPS_PREFIX}/share/licenses is empty: run scripts/build-windows-deps.sh")
endif()
foreach(folder IN LISTS libraries)
  get_filename_component(library "${folder}" NAME)
  file(GLOB texts "${folder}/*")
  foreach(text IN LISTS texts)
    get_filename_component(name "${text}" NAME)
    imgc_install_notice(${library} "${text}" ${name})
  endforeach()
endforeach()
# The runtime that the compiler links in: the GCC runtime (libstdc++,
# libgcc, libssp of the stack protector; GPL with the GCC Runtime Library
# Exception) and MinGW-w64's (its C runtime and winpthreads).
foreach(piece "gcc libstdc++.a" "gcc libgcc.a" "gcc libssp.a" "mingw-w64 libmingwex.a"
              "mingw-w64 libwinpthread.a")
  separate_arguments(piece)
  list(GET piece 0 library)
  list(GET piece 1 archive)
  execute_process(COMMAND "${IMGC_NOTICES_COMPILER}" -print-file-name=${archive}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${path}" path)
  imgc_owning_package("${path}" package)
  imgc_install_notice(${library} "/usr/share/doc/${package}/copyright" copyright)
endforeach()
