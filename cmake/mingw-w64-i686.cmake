# Cross build for 32-bit (x86) Windows with Debian's mingw-w64 (posix
# threads), the build that reaches DA servers registered only in the 32-bit
# registry view (most classic ones are 32-bit in-process or local servers):
#   cmake -S . -B build/win-x86 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
# scripts/winbuild x86 makes the release korvo.exe with it. Everything else
# is as in cmake/mingw-w64-x86_64.cmake; the executables run under 32-bit
# Wine (wine32).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KORVO_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
