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
# ld.lld (Debian 12's) leaves std::from_chars<int>, which libstdc++'s own
# floating-point from_chars refers to, undefined when it links the 32-bit
# runtime statically; GNU ld links it (in about three CPU-minutes for korvo.exe).
set(KORVO_WIN_GNU_LD_DEFAULT ON)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
