# Install rules (binary, man page, bash completion, the schema of the -j document), the privilege step after the
# install, and the Debian package made by `cpack -G DEB`.
include(GNUInstallDirs)

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr/local CACHE PATH "Install prefix" FORCE)
endif()

set(HOPSCAN_PACKAGE_VERSION 3.1.7)

# The install (and cpack's) does not build the whole tree first: `make install` and
# `make deb` build before they install, and a package check run by ctest must not
# rebuild the binaries that other tests are running.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The page is installed compressed, as Debian and man-db expect; -n keeps the
# archive free of the build's time stamp, so the package is reproducible.
find_program(HOPSCAN_GZIP gzip REQUIRED)
set(HOPSCAN_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/man/hopscan.1.gz)
add_custom_command(OUTPUT ${HOPSCAN_MAN_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
  COMMAND ${HOPSCAN_GZIP} -9 -n -c ${CMAKE_CURRENT_SOURCE_DIR}/man/hopscan.1 > ${HOPSCAN_MAN_GZ}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/hopscan.1
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_target(hopscan_man ALL DEPENDS ${HOPSCAN_MAN_GZ})

# The copyright file is the machine-readable form Debian reads, with the licence text
# of LICENSE as its License paragraph: one space before each line, "." for a blank one.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE hopscan_license)
string(FIND "${hopscan_license}" "Redistribution and use" hopscan_terms)
string(SUBSTRING "${hopscan_license}" ${hopscan_terms} -1 hopscan_license)
string(STRIP "${hopscan_license}" hopscan_license)
string(REPLACE "\n\n" "\n.\n" hopscan_license "${hopscan_license}")
string(REPLACE "\n" "\n " hopscan_license "${hopscan_license}")
set(HOPSCAN_LICENSE_BODY " ${hopscan_license}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/copyright.in ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog @ONLY)
set(HOPSCAN_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${HOPSCAN_CHANGELOG_GZ}
  COMMAND ${HOPSCAN_GZIP} -9 -n -c ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog > ${HOPSCAN_CHANGELOG_GZ}
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/doc/changelog ${CMAKE_CURRENT_LIST_DIR}/deb/changelog.in
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(hopscan_changelog ALL DEPENDS ${HOPSCAN_CHANGELOG_GZ})

# Every install strips the binary it puts down, `make install` and the package alike
# (cpack installs through these same rules); the build tree keeps its symbols for
# debugging. Like Debian's dh_strip it also drops the compiler's .comment and the
# .note section, which nothing reads at run time. The strip comes before the
# privilege step: it rewrites the file, and a capability set before would be lost
# with the old one.
if(NOT CMAKE_STRIP)
  message(FATAL_ERROR "no strip program found; binutils provides it")
endif()
install(TARGETS hopscan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(hopscan_stripped \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hopscan\")
  execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                  \${hopscan_stripped} RESULT_VARIABLE hopscan_strip_status)
  if(NOT hopscan_strip_status EQUAL 0)
    message(FATAL_ERROR \"strip failed on \${hopscan_stripped}\")
  endif()
")
install(FILES ${HOPSCAN_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completion/hopscan.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME hopscan)
# The JSON Schema of the document hopscan -j writes, for the scripts that read it.
install(FILES schema/trace.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/hopscan)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/doc/copyright ${HOPSCAN_CHANGELOG_GZ}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/hopscan)

# hopscan needs CAP_NET_RAW only to open its two raw sockets; start-up then drops
# it. A staged install (DESTDIR, or the package build, which stages through
# DESTDIR) cannot keep a file capability, so it only says what to do.
install(CODE "
  set(hopscan_binary \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hopscan\")
  set(hopscan_final \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/hopscan\")
  find_program(hopscan_setcap setcap PATHS /usr/sbin /sbin)
  set(hopscan_privileged FALSE)
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND hopscan_setcap)
    execute_process(COMMAND \${hopscan_setcap} cap_net_raw+ep \${hopscan_binary}
                    RESULT_VARIABLE hopscan_setcap_status ERROR_VARIABLE hopscan_setcap_error)
    if(hopscan_setcap_status EQUAL 0)
      set(hopscan_privileged TRUE)
      message(STATUS \"Set cap_net_raw+ep on \${hopscan_binary}\")
    else()
      string(STRIP \"\${hopscan_setcap_error}\" hopscan_setcap_error)
      message(STATUS \"setcap failed on \${hopscan_binary}: \${hopscan_setcap_error}\")
    endif()
  endif()
  if(NOT hopscan_privileged)
    message(STATUS \"hopscan needs the privilege to open raw sockets. Give it, as root, either\\n\"
      \"     the file capability:  setcap cap_net_raw+ep \${hopscan_final}\\n\"
      \"  or setuid root:          chown root \${hopscan_final} && chmod u+s \${hopscan_final}\\n\"
      \"  (start-up gives the privilege up right after opening the sockets), or run it as root.\")
  endif()
")

# Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hopscan)
set(CPACK_PACKAGE_VERSION ${HOPSCAN_PACKAGE_VERSION})
set(CPACK_PACKAGE_VENDOR "hopscan maintainers")
set(CPACK_PACKAGE_CONTACT "hopscan maintainers <hopscan@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hop-by-hop route tracer for IPv4 and IPv6")
# CPack puts the summary on the Description line and indents the lines below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "hopscan discovers the routers between the local host and a destination,
over IPv4 or IPv6, by sending probes with increasing time-to-live (hop
limit) and listening for the ICMP or ICMPv6 errors they draw and for the
destination's own answer. The probes are UDP datagrams, ICMP or ICMPv6
echo requests, TCP SYN segments (-k) or datagrams of any other IP
protocol (-I). They go one after another or all at once (-P); with -F
every probe of a run is one flow, which keeps to one path through load
balancers.

It reports reverse names, round-trip times, unreachable markers, MPLS
labels, type-of-service changes, path MTU (-M), per-hop delay statistics
(-Q), origin AS from a whois routing registry (-A) and address-block
owners from the DNS (-O). With -j it writes the trace as one JSON
document, whose JSON Schema is in /usr/share/hopscan.

The package gives /usr/bin/hopscan the file capability cap_net_raw or,
on a file system without extended attributes, the setuid bit, so that
ordinary users can run it; it drops the privilege right after opening
its raw sockets.")
# The package stages its files through DESTDIR, which tells the privilege step
# above not to touch the staged binary, under the prefix /usr.
set(HOPSCAN_DEB_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${HOPSCAN_DEB_PREFIX})
set(CPACK_PACKAGING_INSTALL_PREFIX ${HOPSCAN_DEB_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(HOPSCAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(HOPSCAN_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
endif()
# setcap lives in libcap2-bin; without it the postinst falls back to the setuid bit.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libcap2-bin)
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/postinst.in
  ${CMAKE_CURRENT_BINARY_DIR}/deb/postinst @ONLY)
# No prerm or postrm: the capability or the setuid bit lives on the file itself and
# goes with it.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/deb/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The lintian overrides, each with its reason, go into the package alone: cpack runs
# this script as it stages the package's files, a plain install never does.
configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/stage_overrides.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/deb/stage_overrides.cmake @ONLY)
set(CPACK_INSTALL_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/deb/stage_overrides.cmake)
include(CPack)
