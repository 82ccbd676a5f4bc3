# Debian's hardening flags, as dpkg-buildflags gives them to a package built
# with every hardening feature on (stack protector, _FORTIFY_SOURCE, format
# checks, full RELRO with BIND_NOW), for the build that ships. Optimisation
# and debug-information flags stay the build type's, so a hardened Release
# build is otherwise the Release build the benchmarks measure.
option(WORKER_HARDENING "Compile and link with Debian's hardening flags (dpkg-buildflags)" OFF)
if(NOT WORKER_HARDENING)
  return()
endif()
if(WIN32 OR WORKER_SANITIZE OR WORKER_FUZZ)
  message(FATAL_ERROR "WORKER_HARDENING is for the native Linux build without sanitizers")
endif()
find_program(WORKER_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT WORKER_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "WORKER_HARDENING needs dpkg-buildflags (Debian's dpkg-dev)")
endif()

set(worker_hardening_compile "")
set(worker_hardening_link "")
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  # The caller's own DEB_* settings are not wanted here: the hardening set is
  # fixed, whoever configures.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env --unset=DEB_BUILD_OPTIONS --unset=DEB_${kind}_APPEND
            --unset=DEB_${kind}_SET --unset=DEB_${kind}_PREPEND
            DEB_BUILD_MAINT_OPTIONS=hardening=+all ${WORKER_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  list(FILTER flags EXCLUDE REGEX "^-(g.*|O.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  if(kind STREQUAL "LDFLAGS")
    list(APPEND worker_hardening_link ${flags})
  else()
    list(APPEND worker_hardening_compile ${flags})
  endif()
endforeach()
add_compile_options(${worker_hardening_compile})
add_link_options(${worker_hardening_link})
# Debian's compiler builds PIE by default; saying so keeps it PIE elsewhere.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
message(STATUS "Hardening flags: ${worker_hardening_compile}; link: ${worker_hardening_link}")
