# Helpers that keep per-directory CMake files to one line each.
#
# Every directory under src/ is one static library whose sources are all the
# .cpp files below it; every directory under tests/ is one GoogleTest binary
# built from its *_test.cpp files.  New files are picked up on the next build
# (CONFIGURE_DEPENDS), so adding a file never means editing CMake.

set(VARKEL_WARNINGS -Wall -Wextra)
set_property(GLOBAL PROPERTY VARKEL_BODY_LIBRARIES "")

# varkel_add_library(<target> [DEPENDS <libs...>])
# Builds the .cpp files of the current directory (recursively) into a static
# library.  Does nothing while the directory has no sources yet.
function(varkel_add_library target)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${VARKEL_WARNINGS})
  target_link_libraries(${target} PUBLIC Threads::Threads ${ARG_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY VARKEL_BODY_LIBRARIES ${target})
endfunction()

# varkel_body_link(<target> <libs...>)
# Links the named body libraries that exist as one group, since subsystems
# call each other both ways.
function(varkel_body_link target)
  set(present "")
  foreach(lib ${ARGN})
    if(TARGET ${lib})
      list(APPEND present ${lib})
    endif()
  endforeach()
  if(present)
    list(JOIN present "," joined)
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>")
  endif()
endfunction()

# varkel_add_tests(<target> [LIBS <body libs...>] [EXTRA <other libs...>])
# One GoogleTest binary from the *_test.cpp files of the current directory
# (recursively), registered with ctest test by test.  The first of LIBS is
# the library under test.
function(varkel_add_tests target)
  cmake_parse_arguments(ARG "" "" "LIBS;EXTRA" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  # The first library is the one under test: no tests until it exists.  The
  # others are linked when present (varkel_body_link skips missing ones).
  list(GET ARG_LIBS 0 tested)
  if(NOT TARGET ${tested})
    return()
  endif()
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${VARKEL_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  varkel_body_link(${target} ${ARG_LIBS})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main
                        Threads::Threads ${ARG_EXTRA})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "VARKEL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()
