# Dependencies of the Windows cross build (see cmake/mingw-w64-x86_64.cmake).
# asio, toml++ and fmt's headers are read from the host's include folder
# through a folder of links to them alone, so that no other host header can
# shadow a Windows one. asio and toml++ are header-only; fmt is compiled once
# into a small library (its header-only mode costs seconds in every
# translation unit).
set(korvo_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${korvo_host_headers})
foreach(lib fmt toml++ asio asio.hpp)
  if(EXISTS /usr/include/${lib})
    file(CREATE_LINK /usr/include/${lib} ${korvo_host_headers}/${lib} SYMBOLIC)
  else()
    message(FATAL_ERROR "/usr/include/${lib} is missing (run scripts/setup)")
  endif()
endforeach()

add_library(korvo_fmt STATIC ${CMAKE_CURRENT_LIST_DIR}/windows_fmt.cpp)
target_include_directories(korvo_fmt SYSTEM PUBLIC ${korvo_host_headers})
add_library(fmt::fmt ALIAS korvo_fmt)

add_library(korvo_toml INTERFACE)
target_include_directories(korvo_toml SYSTEM INTERFACE ${korvo_host_headers})
add_library(tomlplusplus::tomlplusplus ALIAS korvo_toml)

add_library(korvo_host_asio INTERFACE)
target_include_directories(korvo_host_asio SYSTEM INTERFACE ${korvo_host_headers})
# Windows 7 is the oldest Windows asio's I/O completion code is built for.
target_compile_definitions(korvo_host_asio INTERFACE _WIN32_WINNT=0x0601)
target_link_libraries(korvo_host_asio INTERFACE ws2_32 mswsock)

if(KORVO_BUILD_TESTS)
  set(korvo_gtest_source /usr/src/googletest)
  if(NOT EXISTS ${korvo_gtest_source}/CMakeLists.txt)
    message(FATAL_ERROR "${korvo_gtest_source} is missing (run scripts/setup)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${korvo_gtest_source} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    # GoogleTest's own sources are not ours to keep warning-free.
    target_compile_options(${t} PRIVATE -w)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()
