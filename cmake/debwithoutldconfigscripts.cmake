# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS).
# cpack gives every package with a shared library under /usr/lib a postinst
# and a postrm of its own that run ldconfig; ours get the linker cache
# updated through dpkg's ldconfig trigger (packaging/triggers) instead, so
# those two scripts are taken out again. A package whose scripts do anything
# else is left alone and fails the build: it would need a look.
find_program(dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${dpkg_deb} --raw-extract "${deb}" "${tree}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dpkg-deb could not unpack ${deb}")
  endif()
  set(dropped "")
  foreach(script postinst postrm)
    set(file "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${file}")
      continue()
    endif()
    file(STRINGS "${file}" lines)
    # What cpack writes: a shell, set -e, one if on $1 around ldconfig.
    list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|[ \t]*ldconfig|fi|[ \t]*)$")
    if(lines)
      message(FATAL_ERROR "${deb}: ${script} does more than run ldconfig: ${lines}")
    endif()
    file(REMOVE "${file}")
    list(APPEND dropped ${script})
  endforeach()
  if(dropped)
    execute_process(COMMAND ${dpkg_deb} --root-owner-group --build "${tree}" "${deb}"
                    OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-deb could not make ${deb} again")
    endif()
    get_filename_component(name "${deb}" NAME)
    message(STATUS "${name}: without cpack's ${dropped} (the ldconfig trigger does their work)")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
