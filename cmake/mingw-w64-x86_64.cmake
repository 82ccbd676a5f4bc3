# Cross-build for Windows x86-64 with Debian's mingw-w64 (posix threads).
#
#   cmake -G Ninja -B build-windows \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DWORKER_WINDOWS_PREFIXES="<openssl prefix>;<nghttp2 prefix>;..."
#
# scripts/build-windows.sh builds the prefixes (OpenSSL, nghttp2, GoogleTest,
# the Asio headers) and passes them in. Everything is linked
# statically, so worker.exe needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(WORKER_MINGW_TRIPLE x86_64-w64-mingw32)
# The -posix variants give std::thread and std::mutex (winpthreads).
set(CMAKE_C_COMPILER ${WORKER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${WORKER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${WORKER_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${WORKER_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${WORKER_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# try_compile re-reads this file; keep the dependency list visible there.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES WORKER_WINDOWS_PREFIXES WORKER_WINE_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${WORKER_MINGW_TRIPLE} ${WORKER_WINDOWS_PREFIXES})
set(CMAKE_PREFIX_PATH ${WORKER_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Only static libraries are built into the prefixes.
set(OPENSSL_USE_STATIC_LIBS ON)

# pkg-config, where used, sees the Windows prefixes only.
set(_worker_pkgconfig_dirs "")
foreach(_prefix IN LISTS WORKER_WINDOWS_PREFIXES)
  list(APPEND _worker_pkgconfig_dirs "${_prefix}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _worker_pkgconfig_dirs "${_worker_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_worker_pkgconfig_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# Header-only dependencies (Asio) live in a prefix's include/ directory; as
# system headers, like /usr/include on Linux, their warnings stay quiet.
foreach(_prefix IN LISTS WORKER_WINDOWS_PREFIXES)
  if(EXISTS "${_prefix}/include/asio.hpp" AND NOT CMAKE_CXX_FLAGS_INIT MATCHES "-isystem ${_prefix}/include")
    string(APPEND CMAKE_CXX_FLAGS_INIT " -isystem ${_prefix}/include")
  endif()
endforeach()

# Test executables run under Wine (ctest and gtest discovery alike).
find_program(WORKER_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(WORKER_WINE)
  set(_worker_wine_env WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
  if(WORKER_WINE_PREFIX)
    list(APPEND _worker_wine_env WINEPREFIX=${WORKER_WINE_PREFIX})
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${_worker_wine_env} ${WORKER_WINE})
endif()
