# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads):
#   cmake -S . -B build/win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Header-only libraries (asio, toml++, fmt) are taken from the host's
# /usr/include through a folder that holds only them; GoogleTest is built
# from its Debian source package. The executables run under wine64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVO_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
