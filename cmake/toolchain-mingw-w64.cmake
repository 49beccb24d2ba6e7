# Cross build for 64-bit Windows with Debian's MinGW-w64 (package
# g++-mingw-w64-x86-64-posix). The posix-threads variant of the compiler gives
# std::thread and std::mutex; everything is linked statically, so that the
# .exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(IMGC_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${IMGC_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${IMGC_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${IMGC_MINGW_HOST}-windres)
set(CMAKE_AR ${IMGC_MINGW_HOST}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${IMGC_MINGW_HOST}-gcc-ranlib-posix CACHE FILEPATH "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Libraries and headers come from the MinGW-w64 sysroot and from the folders
# given in CMAKE_FIND_ROOT_PATH; programs (pkg-config, python) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${IMGC_MINGW_HOST} ${CMAKE_FIND_ROOT_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
