# The 32-bit x86 host beside a native x86-64 build: the same sources built
# with cmake/i386-toolchain.cmake in this tree's i386/ (host, plugins, ABI
# tests), with the host put where the client library looks for it, in
# motifwrapper/i386/ next to the native host.
#
# KELVO_I386: ON builds it (and fails without the i386 packages of
# tools/install-deps.sh --i386), OFF does not, AUTO builds it when a 32-bit
# Motif program can be compiled and linked here.
#
# Sets KELVO_I386_ENABLED, KELVO_I386_BINARY_DIR, KELVO_I386_HOST_PATH and
# KELVO_I386_<PLUGIN> paths (used by the tests and the benchmark, which skip
# what needs them when the tree is not built), and the target kelvo_i386.
set(KELVO_I386 AUTO CACHE STRING "Build the 32-bit x86 host beside the native one (ON, OFF, AUTO)")
set_property(CACHE KELVO_I386 PROPERTY STRINGS AUTO ON OFF)

set(KELVO_I386_BINARY_DIR "${CMAKE_BINARY_DIR}/i386")
set(KELVO_I386_HOST_DIR "${CMAKE_BINARY_DIR}/motifwrapper/i386")
set(KELVO_I386_HOST_PATH "${KELVO_I386_HOST_DIR}/kelvomotifwrapper")
set(KELVO_I386_SAMPLE_PLUGIN "${KELVO_I386_BINARY_DIR}/plugins/sample/libkelvosampleplugin.so")
set(KELVO_I386_RECORDING_PLUGIN "${KELVO_I386_BINARY_DIR}/testing/plugins/recording/librecordingplugin.so")
set(KELVO_I386_PACED_PLUGIN "${KELVO_I386_BINARY_DIR}/testing/plugins/pacedplugin/libpacedplugin.so")
set(KELVO_I386_REENTRY_PLUGIN "${KELVO_I386_BINARY_DIR}/testing/plugins/reentry/libreentryplugin.so")
set(KELVO_I386_TABLEOVERRUN_PLUGIN "${KELVO_I386_BINARY_DIR}/testing/plugins/tableoverrun/libtableoverrunplugin.so")
set(KELVO_I386_OWNLOOP_PLUGIN "${KELVO_I386_BINARY_DIR}/testing/plugins/ownloop/libownloopplugin.so")
set(KELVO_I386_WEAKGLIB_PLUGIN "${KELVO_I386_BINARY_DIR}/testing/plugins/weakglib/libweakglibplugin.so")
set(KELVO_I386_XLIBPLUG_PLUGIN "${KELVO_I386_BINARY_DIR}/testing/plugins/xlibplug/libxlibplugplugin.so")
set(KELVO_I386_SINK_PLUGIN "${KELVO_I386_BINARY_DIR}/bench/sinkplugin/libkelvosinkplugin.so")
set(KELVO_I386_TEST_PLUGIN_DIR "${KELVO_I386_BINARY_DIR}/testing/plugins/recording")

# Whether a 32-bit Motif program links here: the multilib compiler and the
# i386 toolkit libraries are all there.
function(kelvo_probe_i386 result why)
  set(dir "${CMAKE_BINARY_DIR}/CMakeFiles/kelvo-i386-probe")
  file(WRITE "${dir}/probe.cpp" "#include <Xm/Xm.h>\n#include <string>\nint main() { return std::string(\"x\").size() - 1 + (XmVERSION > 0 ? 0 : 1); }\n")
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -m32 probe.cpp -o probe -lXm -lXt -lX11
    WORKING_DIRECTORY "${dir}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(status EQUAL 0)
    set(${result} ON PARENT_SCOPE)
  else()
    set(${result} OFF PARENT_SCOPE)
    string(REGEX REPLACE "\n.*" "" first "${out}")
    set(${why} "${first}" PARENT_SCOPE)
  endif()
endfunction()

set(KELVO_I386_ENABLED OFF)
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" OR NOT CMAKE_SIZEOF_VOID_P EQUAL 8)
  if(KELVO_I386 STREQUAL "ON")
    message(FATAL_ERROR "KELVO_I386: a 32-bit x86 host is built only beside an x86-64 build")
  endif()
elseif(NOT KELVO_I386 STREQUAL "OFF")
  kelvo_probe_i386(usable why)
  if(usable)
    set(KELVO_I386_ENABLED ON)
  elseif(KELVO_I386 STREQUAL "ON")
    message(FATAL_ERROR "KELVO_I386: cannot build for 32-bit x86 here (${why}); "
                        "tools/install-deps.sh --i386 installs what it needs")
  else()
    message(STATUS "32-bit x86 host: not built (${why}); tools/install-deps.sh --i386 installs what it needs")
  endif()
endif()

if(KELVO_I386_ENABLED)
  message(STATUS "32-bit x86 host: built in ${KELVO_I386_BINARY_DIR}")
  include(ExternalProject)
  ExternalProject_Add(kelvo_i386
    SOURCE_DIR "${CMAKE_SOURCE_DIR}"
    BINARY_DIR "${KELVO_I386_BINARY_DIR}"
    PREFIX "${CMAKE_BINARY_DIR}/CMakeFiles/kelvo_i386"
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/i386-toolchain.cmake
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DCMAKE_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}
      -DKELVO_HOST_ONLY=ON
      -DKELVO_HOST_OUTPUT_DIRECTORY=${KELVO_I386_HOST_DIR}
      -DKELVO_SANITIZE=${KELVO_SANITIZE}
      -DKELVO_TESTS=${KELVO_TESTS}
    # Every build of this tree builds that one too; it knows what changed.
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    BUILD_BYPRODUCTS "${KELVO_I386_HOST_PATH}" "${KELVO_I386_SAMPLE_PLUGIN}"
                     "${KELVO_I386_RECORDING_PLUGIN}" "${KELVO_I386_PACED_PLUGIN}"
                     "${KELVO_I386_REENTRY_PLUGIN}" "${KELVO_I386_TABLEOVERRUN_PLUGIN}"
                     "${KELVO_I386_SINK_PLUGIN}" "${KELVO_I386_OWNLOOP_PLUGIN}")
else()
  add_custom_target(kelvo_i386)
endif()
