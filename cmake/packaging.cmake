# The Debian package: the viewer in bin/, the host and the plugin probe in
# libexec/kelvo/, the sample plugin in lib/kelvo/plugins/.
#   cmake --build build && cd build && cpack -G DEB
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
include(CPack)
