# The hardening a Debian package build asks for (dpkg-buildflags with
# hardening=+all): stack protector, fortified libc calls, format checks,
# read-only relocations resolved at start (relro, bindnow) and executables
# linked as position-independent. Every build but the sanitizer and fuzz
# ones gets it, so the programs tested are the programs packaged; the
# sanitizers replace what it checks at run time and fortify needs an
# optimised build.
option(KELVO_HARDENING "Build with Debian's hardening flags" ON)
# Whether this build has them all (the packages' test checks the binaries).
set(KELVO_HARDENED OFF)
if(KELVO_HARDENING AND NOT (KELVO_SANITIZE OR KELVO_FUZZ) AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(KELVO_HARDENED ON)
endif()
if(KELVO_HARDENING AND NOT (KELVO_SANITIZE OR KELVO_FUZZ))
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security
                      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                      $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  add_link_options(-Wl,-z,relro -Wl,-z,now)
  # Executables link with -pie (objects are already -fPIE: the tree sets
  # CMAKE_POSITION_INDEPENDENT_CODE).
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
endif()

# A 32-bit build (the i386 host) uses 64-bit file offsets, as Debian's
# 32-bit packages do: stat() and open() of a file over 2 GiB (a plugin's
# stream kept as a file) would fail with EOVERFLOW otherwise. The host hands
# no off_t or struct stat to a plugin or to the toolkit.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  add_compile_definitions(_FILE_OFFSET_BITS=64)
endif()
