# The hardening flags Debian builds its packages with (dpkg-buildflags: stack
# protector, _FORTIFY_SOURCE, format checks, RELRO, immediate binding, PIE), for the
# installed binary and the library it is linked from.
#
# hopscan runs with cap_net_raw or setuid root for every user of the machine, so a
# build here is built as Debian would build the package. The flags are asked of
# dpkg-buildflags itself, so a packager's DEB_BUILD_MAINT_OPTIONS and DEB_*FLAGS_*
# still apply; only its hardening and format checks are taken: the build type
# chooses optimisation and debug information, and the file-path mapping of its
# reproducible features (relative to the directory it is asked in) would leave a
# debugger unable to find a build tree's sources.
option(HOPSCAN_HARDENING "Build hopscan with Debian's hardening flags" ON)

# The flags of Debian 12's dpkg-buildflags with hardening=+all, for a host without it.
set(HOPSCAN_HARDENING_FALLBACK_CXXFLAGS -fstack-protector-strong -Wformat -Werror=format-security)
set(HOPSCAN_HARDENING_FALLBACK_CPPFLAGS -D_FORTIFY_SOURCE=2)
set(HOPSCAN_HARDENING_FALLBACK_LDFLAGS -Wl,-z,relro -Wl,-z,now)

find_program(HOPSCAN_DPKG_BUILDFLAGS dpkg-buildflags)

# hopscan_buildflags(KIND OUT): the flags of kind KIND (CXXFLAGS, CPPFLAGS, LDFLAGS)
# as a list, from dpkg-buildflags where it is installed, else the fallback above.
function(hopscan_buildflags kind out)
  if(NOT HOPSCAN_DPKG_BUILDFLAGS)
    set(${out} ${HOPSCAN_HARDENING_FALLBACK_${kind}} PARENT_SCOPE)
    return()
  endif()
  # The packager's own options come last, so that theirs win.
  string(STRIP "hardening=+all reproducible=-all $ENV{DEB_BUILD_MAINT_OPTIONS}" options)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${options}"
            "DEB_${kind}_MAINT_STRIP=-g -O2"
            ${HOPSCAN_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${status})")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

if(HOPSCAN_HARDENING)
  hopscan_buildflags(CXXFLAGS HOPSCAN_HARDENING_CXXFLAGS)
  hopscan_buildflags(CPPFLAGS HOPSCAN_HARDENING_CPPFLAGS)
  hopscan_buildflags(LDFLAGS HOPSCAN_HARDENING_LDFLAGS)
  string(JOIN " " hopscan_flags ${HOPSCAN_HARDENING_CXXFLAGS} ${HOPSCAN_HARDENING_CPPFLAGS} ${HOPSCAN_HARDENING_LDFLAGS})
  message(STATUS "Hardening flags: ${hopscan_flags}")
endif()

# hopscan_harden(TARGET): gives TARGET the hardening flags. _FORTIFY_SOURCE checks
# only what the optimiser can see, and glibc warns of it without optimisation, so a
# Debug build goes without it. Position-independent code is asked for in so many
# words: Debian's compiler makes it by default, others may not.
function(hopscan_harden target)
  if(NOT HOPSCAN_HARDENING)
    return()
  endif()
  target_compile_options(${target} PRIVATE ${HOPSCAN_HARDENING_CXXFLAGS} -fPIE)
  foreach(flag IN LISTS HOPSCAN_HARDENING_CPPFLAGS)
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${flag}>)
    else()
      target_compile_options(${target} PRIVATE ${flag})
    endif()
  endforeach()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    target_link_options(${target} PRIVATE ${HOPSCAN_HARDENING_LDFLAGS} -pie)
  endif()
endfunction()
