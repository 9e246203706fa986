# Builds for 32-bit x86 on an x86-64 Debian system with the multilib
# compilers and the i386 libraries installed beside the native ones
# (tools/install-deps.sh --i386):
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DKELVO_HOST_ONLY=ON
#
# A native build with KELVO_I386 on makes such a tree itself, in its i386/.
# The machine runs what this builds, so tests and test discovery run the
# programs directly.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Debian's multiarch directories: find_library and find_path look in
# lib/i386-linux-gnu first. The native libraries must never be picked up.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib64 /lib64)
