# Removes exactly the files that the last install from a build dir listed in its
# manifest. The manifest holds the paths without DESTDIR; a staged install is
# removed by giving the same DESTDIR again.
# Usage: DESTDIR=<stage> cmake -DMANIFEST=<build dir>/install_manifest.txt -P cmake/uninstall.cmake
if(NOT MANIFEST)
  message(FATAL_ERROR "uninstall: give -DMANIFEST=<build dir>/install_manifest.txt")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "uninstall: ${MANIFEST} not found: nothing was installed from this build dir")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(listed IN LISTS installed)
  set(path "$ENV{DESTDIR}${listed}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  else()
    message(STATUS "Not there: ${path}")
  endif()
endforeach()
