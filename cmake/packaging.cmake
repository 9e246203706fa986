# The Debian package: the viewer in bin/, the host in libexec/kelvo/, the
# sample plugin in lib/kelvo/plugins/.
#   cmake --build build && cd build && cpack -G DEB
# and the 32-bit x86 host's (below): cd build/i386 && cpack -G DEB
set(CPACK_PACKAGE_NAME "kelvomotifwrapper")
set(CPACK_PACKAGE_VENDOR "kelvo")
set(CPACK_PACKAGE_CONTACT "kelvo developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Out-of-process NPAPI plugin host for X11/Motif, with a plugin viewer")
set(CPACK_PACKAGE_DESCRIPTION
    "kelvomotifwrapper loads a Netscape (NPAPI) plugin library in a process of its own and shows its Motif windows inside the windows of the browser that started it. pluginviewer shows one plugin in a window, streams a file or URL to it and serves its requests; it can also write a screenshot and quit.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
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

# The 32-bit tree (KELVO_HOST_ONLY) makes a package of its own for the i386
# architecture that holds only its host, in libexec/kelvo/i386/, beside the
# native package's host. On an x86-64 system with the i386 architecture added
# it installs like any i386 package, and its libraries come as i386 packages.
if(KELVO_HOST_ONLY)
  set(CPACK_PACKAGE_NAME "kelvomotifwrapper-i386")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Out-of-process NPAPI plugin host for 32-bit x86 plugins")
  set(CPACK_PACKAGE_DESCRIPTION
      "The 32-bit x86 build of kelvomotifwrapper. A 64-bit browser or pluginviewer starts it for a plugin library that is 32-bit x86 code; everything else comes with the kelvomotifwrapper package.")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "i386")
  endif()
  if(NOT KELVO_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libxm4, libxt6, libx11-6")
  endif()
endif()
include(CPack)
