# The Debian package: the viewer in bin/, the host and the plugin probe in
# libexec/kelvo/, the sample plugin in lib/kelvo/plugins/.
#   cmake --build build && cd build && cpack -G DEB
# and the 32-bit x86 host's (below): cd build/i386 && cpack -G DEB
set(CPACK_PACKAGE_NAME "kelvomotifwrapper")
set(CPACK_PACKAGE_VENDOR "kelvo")
# A setting, so that whoever builds the packages can put their own address.
set(KELVO_MAINTAINER "kelvo developers <packages@kelvo.invalid>" CACHE STRING
    "Maintainer of the Debian packages: a name and an address")
set(CPACK_PACKAGE_CONTACT "${KELVO_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVO_MAINTAINER}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Out-of-process NPAPI plugin host for X11/Motif, with a plugin viewer")
# Debian wants the long description in lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "kelvomotifwrapper loads a Netscape (NPAPI) plugin library in a process of
its own and shows its Motif windows inside the windows of the browser that
started it. pluginviewer shows one plugin in a window, streams a file or URL
to it and serves its requests; it can also write a screenshot and quit.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Installed under DESTDIR with the prefix /usr itself, so that files written
# at install time (the pkg-config file) name /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "${CPACK_PACKAGING_INSTALL_PREFIX}")
set(CPACK_GENERATOR "DEB")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# dpkg-shlibdeps names the packages of the libraries the binaries link
# (libxm4, libxt6, libx11-6, libcurl4, libmagic1, libpng16-16, ...); without
# it the list is written out.
find_program(KELVO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KELVO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6, libstdc++6, libgcc-s1, libxm4, libxt6, libx11-6, libcurl4, libmagic1, libpng16-16")
endif()

# A native tree makes three packages, one for each install component, split
# as Debian splits a library:
#   kelvomotifwrapper (runtime): the programs, the host, the plugins, the
#     manual pages;
#   libkelvopluginhost0 (lib): the shared client library under its SONAME,
#     in the multiarch folder;
#   kelvomotifwrapper-dev (dev): the client library's headers, its static
#     build, the link to the shared one, the CMake and pkg-config files, the
#     embedding example.
if(NOT KELVO_HOST_ONLY)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL runtime lib dev)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "kelvomotifwrapper")
  set(CPACK_DEBIAN_LIB_PACKAGE_NAME "libkelvopluginhost0")
  set(CPACK_DEBIAN_DEV_PACKAGE_NAME "kelvomotifwrapper-dev")
  # Each package has its own summary: the first line of its description.
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
      "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
  set(CPACK_DEBIAN_LIB_DESCRIPTION
      "Client library of the kelvomotifwrapper NPAPI plugin host
The library a browser links to start kelvomotifwrapper for a plugin, talk to
it and show the plugin in its own windows. This package holds the shared
library; kelvomotifwrapper-dev holds what a build against it needs.")
  set(CPACK_DEBIAN_DEV_DESCRIPTION
      "Client library of the kelvomotifwrapper NPAPI plugin host (development)
The library a browser links to start kelvomotifwrapper for a plugin, talk to
it and show the plugin in its own windows: its C++ headers, the static
library, the files that find_package(KelvoPluginHost) and pkg-config
(kelvo-pluginhost) read, and an example program that embeds a plugin. The
shared library comes with libkelvopluginhost0.")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  set(CPACK_DEBIAN_LIB_PACKAGE_SECTION "libs")
  # The library starts the host of its own version: they speak one protocol.
  set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "kelvomotifwrapper (= ${PROJECT_VERSION})")
  # Programs that link the library depend on this version or a later one:
  # the shlibs file, written here rather than by cpack, which would also
  # list the plugins (shared objects without a SONAME: nothing links them).
  # The linker cache is brought up to date through dpkg's trigger.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/shlibs.in ${CMAKE_BINARY_DIR}/packaging/shlibs @ONLY)
  set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA
      ${CMAKE_BINARY_DIR}/packaging/shlibs ${CMAKE_SOURCE_DIR}/packaging/triggers)
  set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
  # cpack adds a postinst and a postrm that run ldconfig to every package
  # with a library under /usr/lib; the trigger does that already.
  list(APPEND CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/debwithoutldconfigscripts.cmake)
  # The host loads GLib and GTK2 at run time, for the plugins that take them
  # from it; it links neither.
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "libglib2.0-0, libgtk2.0-0")
  set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
  # The headers need the standard library alone.
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libkelvopluginhost0 (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_DEV_PACKAGE_SECTION "libdevel")
endif()

# The 32-bit tree (KELVO_HOST_ONLY) makes a package of its own for the i386
# architecture that holds only its host, in libexec/kelvo/i386/, beside the
# native package's host. On an x86-64 system with the i386 architecture added
# it installs like any i386 package, and its libraries come as i386 packages.
if(KELVO_HOST_ONLY)
  set(CPACK_PACKAGE_NAME "kelvomotifwrapper-i386")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Out-of-process NPAPI plugin host for 32-bit x86 plugins")
  set(CPACK_PACKAGE_DESCRIPTION
      "The 32-bit x86 build of kelvomotifwrapper. A 64-bit browser or
pluginviewer starts it for a plugin library that is 32-bit x86 code;
everything else comes with the kelvomotifwrapper package.")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "i386")
  endif()
  if(NOT KELVO_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libxm4, libxt6, libx11-6")
  endif()
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libglib2.0-0, libgtk2.0-0")
endif()

# What Debian asks of every package: the copyright, the changelog and a
# manual page for each program, the pages made from the programs' --help.
# The 32-bit host's package has no programs of its own in bin/.
set(KELVO_DOC_OUT ${CMAKE_BINARY_DIR}/doc)
file(MAKE_DIRECTORY ${KELVO_DOC_OUT})
add_custom_command(OUTPUT ${KELVO_DOC_OUT}/changelog.gz
  COMMAND sh -c "gzip -9n -c '${CMAKE_SOURCE_DIR}/packaging/changelog' > '${KELVO_DOC_OUT}/changelog.gz'"
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
set(KELVO_MAN_PAGES)
if(NOT KELVO_HOST_ONLY)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# What --help cannot hold (FILES, ENVIRONMENT, SEE ALSO) comes from
# packaging/man/PROGRAM.sections.
foreach(page "pluginviewer|show an NPAPI plugin in a window"
             "kelvoreplay|replay a recorded plugin session against a fresh host"
             "kelvopluginprobe|load one NPAPI plugin library and report each step"
             "kelvo-bridge|run NPAPI plugins of in-process browsers in the plugin host")
  string(REPLACE "|" ";" page "${page}")
  list(GET page 0 program)
  list(GET page 1 summary)
  # kelvo-bridge is not part of the fuzz build.
  if(NOT TARGET ${program})
    continue()
  endif()
  set(sections ${CMAKE_SOURCE_DIR}/packaging/man/${program}.sections)
  add_custom_command(OUTPUT ${KELVO_DOC_OUT}/${program}.1.gz
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/manpage.py $<TARGET_FILE:${program}>
            ${program} 1 ${summary} ${KELVO_DOC_OUT}/${program}.1.gz ${sections}
    DEPENDS ${program} ${CMAKE_SOURCE_DIR}/tools/manpage.py ${sections}
    VERBATIM)
  list(APPEND KELVO_MAN_PAGES ${KELVO_DOC_OUT}/${program}.1.gz)
endforeach()
install(FILES ${KELVO_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
add_custom_target(kelvo_docs ALL DEPENDS ${KELVO_DOC_OUT}/changelog.gz ${KELVO_MAN_PAGES})
# Each package's own folder, so that all packages install side by side.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${KELVO_DOC_OUT}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
if(NOT KELVO_HOST_ONLY)
  foreach(component lib dev)
    string(TOUPPER ${component} upper)
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${KELVO_DOC_OUT}/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
            COMPONENT ${component})
  endforeach()
  # The README with the programs; the embedding example with what builds it.
  install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_DEV_PACKAGE_NAME}/examples COMPONENT dev)
endif()

include(CPack)
