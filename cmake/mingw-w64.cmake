# The part of the mingw-w64 cross toolchains that both Windows builds share;
# cmake/mingw-w64-x86_64.cmake (64-bit) and cmake/mingw-w64-i686.cmake
# (32-bit) set the target and include it.
set(CMAKE_SYSTEM_NAME Windows)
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
set(korvo_link_flags "-static")

# LLVM's linker (ld.lld, in its MinGW mode) links the big test programs and
# korvo.exe in seconds where GNU ld, reading objects with tens of thousands
# of COMDAT sections, takes minutes each. Debian's mingw-w64 GCC is built
# with a fixed linker path (--with-ld), which makes it ignore -fuse-ld=lld
# and run GNU ld anyway; so the link step itself (collect2, which GCC looks
# up in -B folders first) is a two-line script that hands GCC's arguments to
# ld.lld. KORVO_WIN_GNU_LD=ON keeps GNU ld.
if(NOT DEFINED KORVO_WIN_GNU_LD_DEFAULT)
  set(KORVO_WIN_GNU_LD_DEFAULT OFF)
endif()
option(KORVO_WIN_GNU_LD "Link the Windows build with GNU ld instead of ld.lld"
       ${KORVO_WIN_GNU_LD_DEFAULT})
# CMake's compiler checks link with the same choice.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVO_WIN_GNU_LD)
find_program(KORVO_LLD ld.lld)
if(KORVO_LLD AND NOT KORVO_WIN_GNU_LD)
  set(korvo_lld_dir ${CMAKE_BINARY_DIR}/mingw-lld)
  file(WRITE ${korvo_lld_dir}/collect2 "#!/bin/sh\nexec '${KORVO_LLD}' \"$@\"\n")
  file(CHMOD ${korvo_lld_dir}/collect2
       PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                   WORLD_READ WORLD_EXECUTE)
  string(APPEND korvo_link_flags " -B${korvo_lld_dir}/")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${korvo_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${korvo_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${korvo_link_flags}")
