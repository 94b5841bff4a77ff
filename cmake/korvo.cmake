# korvo_sources(VAR DIR...): every .cpp below the given folders (not recursive),
# so that a new module only adds its files.
function(korvo_sources var)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  set(${var} ${all} PARENT_SCOPE)
endfunction()

# korvo_library(NAME [SOURCES...]): the static library of one folder of src/,
# every .cpp in it plus the given sources. Headers are included from src/
# with their folder ("worker/queue.h").
function(korvo_library name)
  korvo_sources(src ${CMAKE_CURRENT_SOURCE_DIR})
  add_library(${name} STATIC ${src} ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# korvo_test(NAME SOURCES... LIBS ...): one GoogleTest executable registered
# with CTest, test by test.
function(korvo_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT T_SOURCES)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    # Run by scripts/wintest under Wine, not by this build's CTest.
    set_property(GLOBAL APPEND PROPERTY KORVO_CROSS_TESTS ${name})
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
