# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads):
#   cmake -S . -B build/win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Header-only libraries (asio, toml++, fmt) are taken from the host's
# /usr/include through a folder that holds only them; GoogleTest is built
# from its Debian source package. The executables run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KORVO_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVO_MINGW_PREFIX}-windres)
# mingw-w64's GNU ar and ranlib take minutes of CPU over the stack's library
# (big objects with tens of thousands of sections, indexed twice); llvm-ar
# writes the same archive and index in about a second.
find_program(KORVO_LLVM_AR llvm-ar)
find_program(KORVO_LLVM_RANLIB llvm-ranlib)
if(KORVO_LLVM_AR AND KORVO_LLVM_RANLIB)
  set(CMAKE_AR ${KORVO_LLVM_AR} CACHE FILEPATH "Archiver")
  set(CMAKE_RANLIB ${KORVO_LLVM_RANLIB} CACHE FILEPATH "Archive indexer")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${KORVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The runtime (libstdc++, libgcc, winpthread) is linked statically so that an
# executable runs without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
