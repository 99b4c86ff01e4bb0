# Helpers that keep the build table-driven.
#
# The body's libraries and the directions they may include in are one table,
# src/layers.txt.  Every row is one static library made of the .cpp files
# below its directory (new files are picked up on the next build through
# CONFIGURE_DEPENDS, so adding a file never means editing CMake).  A library
# compiles against an include root of its own that holds only its directory
# and those of the libraries it may include, so a wrong-way include does not
# compile.  Every directory under tests/ is one GoogleTest binary built from
# its *_test.cpp files.

set(VARKEL_WARNINGS -Wall -Wextra)
# The test code (the test binaries and the test hosts; not the test peers,
# which benchmarks run too) compiles unoptimised: at -O2 g++ spends twice the processor time on a test
# source (attr_name_set_test.cpp 9.2 s against 5.3 s at -O0), the tests'
# own code is a small part of what they run, and the library they test
# keeps the build type's optimisation.  (A plain Debug build needs nothing
# added; a sanitized one compiles at -O1, CMakeLists.txt.)
option(VARKEL_TEST_UNOPTIMISED "Compile the test code at -O0 whatever the build type" ON)
set(VARKEL_TEST_OPTIONS ${VARKEL_WARNINGS})
if(VARKEL_TEST_UNOPTIMISED AND (NOT CMAKE_BUILD_TYPE STREQUAL "Debug" OR VARKEL_SANITIZE OR VARKEL_FUZZ))
  list(APPEND VARKEL_TEST_OPTIONS -O0)
endif()
set_property(GLOBAL PROPERTY VARKEL_BODY_LIBRARIES "")
set(VARKEL_LAYER_TABLE ${PROJECT_SOURCE_DIR}/src/layers.txt)
set(VARKEL_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include_roots)

# A directory as a property-name key.
function(_varkel_layer_key dir out)
  string(MAKE_C_IDENTIFIER "${dir}" key)
  set(${out} ${key} PARENT_SCOPE)
endfunction()

# varkel_read_layers(): reads the table into global properties
# VARKEL_LAYER_DIRS (the directories in table order), and per directory
# VARKEL_LAYER_TARGET_<key> and VARKEL_LAYER_DEPS_<key>.
function(varkel_read_layers)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VARKEL_LAYER_TABLE})
  file(STRINGS ${VARKEL_LAYER_TABLE} lines REGEX "^[^#]")
  set(dirs "")
  foreach(line ${lines})
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields dir target)
    list(REMOVE_ITEM fields "-")
    foreach(dep ${fields})
      if(NOT dep IN_LIST dirs)
        message(FATAL_ERROR "src/layers.txt: ${dir} may include only rows above it, not ${dep}")
      endif()
    endforeach()
    list(APPEND dirs ${dir})
    _varkel_layer_key(${dir} key)
    set_property(GLOBAL PROPERTY VARKEL_LAYER_TARGET_${key} ${target})
    set_property(GLOBAL PROPERTY VARKEL_LAYER_DEPS_${key} "${fields}")
  endforeach()
  set_property(GLOBAL PROPERTY VARKEL_LAYER_DIRS "${dirs}")
endfunction()

# _varkel_layer_closure(<dir> <out>): the directories a library may include
# in, its own first.
function(_varkel_layer_closure dir out)
  set(result ${dir})
  set(pending ${dir})
  while(pending)
    list(POP_FRONT pending current)
    _varkel_layer_key(${current} key)
    get_property(deps GLOBAL PROPERTY VARKEL_LAYER_DEPS_${key})
    foreach(dep ${deps})
      if(NOT dep IN_LIST result)
        list(APPEND result ${dep})
        list(APPEND pending ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# varkel_include_root(<dir> <out>): makes (once) the include root of the
# library in <dir>: links to its own directory and to those it may include
# in, laid out as under src/.
function(varkel_include_root dir out)
  _varkel_layer_key(${dir} key)
  set(root ${VARKEL_INCLUDE_ROOTS}/${key})
  _varkel_layer_closure(${dir} visible)
  file(REMOVE_RECURSE ${root})
  foreach(v ${visible})
    get_filename_component(parent ${root}/${v} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${v} ${root}/${v} SYMBOLIC)
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

option(VARKEL_LIBRARY_BATCHES "Compile a library's sources eight to one unit" ON)

# varkel_library_batches(<target>): every source of the body parses much
# the same standard and project headers and makes the same templates again;
# eight sources compiled as one unit do that once.  A name private to one
# source (in an anonymous namespace, or static) therefore needs to be one
# that no other source of its library uses, and a source leaves nothing
# behind for the next one in its unit (no using-directive at file scope,
# no macro still defined at its end).
#
# A few sources compile on their own: each defines a class of a header (a
# member class, or one the header declares) with a member whose type is
# private to the source.  Included into a batch, the source counts as a
# header to g++, which warns (-Wsubobject-linkage) that the class could
# differ between units; giving those types a name outside the source would
# only move what the source keeps to itself into a wider scope.  The
# readers and the writer of the expression library's XML form and its JSON
# reader compile on their own too: a program takes a batch's object whole
# from the archive when it needs any source of it, and the lodax module
# carries none of these.
set(VARKEL_UNBATCHED_LIBRARY_SOURCES
    lodax/json_reader.cpp
    lodax/xml_reader.cpp
    lodax/xml_tokenizer.cpp
    lodax/xml_writer.cpp
    varkel_daemon_core.v6/create_process.cpp
    varkel_io/security/ip_verify.cpp
    varkel_utils/lodax_ext/map_file.cpp
    varkel_utils/process/thread_pool.cpp
    varkel_utils/transfer/transfer_download.cpp)

function(varkel_library_batches target)
  if(NOT VARKEL_LIBRARY_BATCHES)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR}/src ${source})
    if(relative IN_LIST VARKEL_UNBATCHED_LIBRARY_SOURCES)
      set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

option(VARKEL_LIBRARY_PCH "Precompile the standard headers once for all of the body's libraries" ON)

# The standard and system headers that most sources of the body include.
set(VARKEL_LIBRARY_PCH_HEADERS
    <algorithm> <atomic> <cerrno> <chrono> <climits> <cstddef> <cstdint> <cstdio> <cstdlib>
    <cstring> <ctime> <deque> <functional> <map> <memory> <mutex> <new> <optional> <set>
    <string> <string_view> <unordered_map> <utility> <vector> <fcntl.h> <sys/stat.h> <unistd.h>)

# varkel_library_pch(<target>): the body's libraries compile with the same
# options (only their include roots differ), so one precompiled header of
# the standard headers, made once by varkel_library_pch, serves them all.
# Its own headers are left out: a library may include only those of its
# layer and below (src/layers.txt).  A compiler that cannot use the header
# for a library warns (-Winvalid-pch), which fails the test command.
function(varkel_library_pch target)
  if(NOT VARKEL_LIBRARY_PCH)
    return()
  endif()
  if(NOT TARGET varkel_library_pch)
    set(source ${CMAKE_BINARY_DIR}/varkel_library_pch.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Makes the body's precompiled header.\n")
    add_library(varkel_library_pch OBJECT ${source})
    target_compile_options(varkel_library_pch PRIVATE ${VARKEL_WARNINGS} ${VARKEL_FUZZ_COVERAGE})
    target_precompile_headers(varkel_library_pch PRIVATE ${VARKEL_LIBRARY_PCH_HEADERS})
    # ccache caches what uses a clang header that does not record when it
    # was made (scripts/env.sh).
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      target_compile_options(varkel_library_pch PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
    endif()
  endif()
  target_precompile_headers(${target} REUSE_FROM varkel_library_pch)
endfunction()

# varkel_add_library(<dir>): the static library of a table row, from the
# .cpp files below src/<dir>.  Does nothing while the directory has no
# sources yet.  Links the libraries its row names.
function(varkel_add_library dir)
  _varkel_layer_key(${dir} key)
  get_property(target GLOBAL PROPERTY VARKEL_LAYER_TARGET_${key})
  get_property(deps GLOBAL PROPERTY VARKEL_LAYER_DEPS_${key})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${PROJECT_SOURCE_DIR}/src/${dir}/*.cpp ${PROJECT_SOURCE_DIR}/src/${dir}/*.c)
  if(NOT sources)
    return()
  endif()
  add_library(${target} STATIC ${sources})
  varkel_library_batches(${target})
  varkel_library_pch(${target})
  varkel_include_root(${dir} root)
  target_include_directories(${target} PRIVATE ${root})
  target_compile_options(${target} PRIVATE ${VARKEL_WARNINGS} ${VARKEL_FUZZ_COVERAGE})
  target_link_libraries(${target} PUBLIC Threads::Threads)
  foreach(dep ${deps})
    _varkel_layer_key(${dep} dep_key)
    get_property(dep_target GLOBAL PROPERTY VARKEL_LAYER_TARGET_${dep_key})
    if(TARGET ${dep_target})
      target_link_libraries(${target} PUBLIC ${dep_target})
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VARKEL_BODY_LIBRARIES ${target})
endfunction()

# varkel_body_link(<target> <libs...|ALL>)
# Links the named body libraries that exist (ALL: every one) as one group,
# and gives the target the whole source tree as its include path.
function(varkel_body_link target)
  set(wanted ${ARGN})
  if("ALL" IN_LIST wanted)
    get_property(wanted GLOBAL PROPERTY VARKEL_BODY_LIBRARIES)
  endif()
  set(present "")
  foreach(lib ${wanted})
    if(TARGET ${lib})
      list(APPEND present ${lib})
    endif()
  endforeach()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  if(present)
    list(JOIN present "," joined)
    target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${joined}>")
  endif()
endfunction()

# varkel_hide_archive_symbols(<target>)
# Keeps every symbol of the static archives the target links out of its
# dynamic table, so a deliverable keeps its own copy of the body.  Clang
# links its sanitizer runtime as an archive too, and hiding that one would
# leave the shared C++ library allocating through the plain allocator and
# the program freeing through the sanitizer's: sanitized clang builds,
# which are for tests only, leave the tables as they are.
function(varkel_hide_archive_symbols target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (VARKEL_SANITIZE OR VARKEL_FUZZ))
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
endfunction()

option(VARKEL_TEST_PCH "Precompile the GoogleTest header once per test binary" ON)

# varkel_test_pch(<target> <sources...>): unoptimised, GoogleTest's header
# is a large part of what every test source costs; a test binary of several
# sources parses it once, into a precompiled header (for one or two sources
# that costs more than it saves).  ccache caches what uses it when run with
# sloppiness pch_defines and time_macros (scripts/env.sh), and (clang) with
# a header that does not record when it was made.
function(varkel_test_pch target)
  list(LENGTH ARGN count)
  if(NOT VARKEL_TEST_PCH OR count LESS 3)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

option(VARKEL_TEST_BATCHES "Compile a test binary's sources eight to one unit" ON)

# varkel_test_batches(<target>): unoptimised, a test source costs mostly
# what every source costs again (the precompiled header, the inline code
# and the registrations of the headers it shares with the others); eight
# sources compiled as one unit cost about a quarter of what they cost one
# at a time.  A helper private to one test source therefore needs a name
# that no other source of its binary uses.
function(varkel_test_batches target)
  if(VARKEL_TEST_BATCHES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
endfunction()

# How ctest runs a GoogleTest binary: one process per test case (CASE), or
# one per suite (SUITE).  A sanitized process pays the runtime's start and
# the leak check at its exit, 0.2 to 0.8 s of processor time, which in the
# sanitized build comes to about half of what its tests cost when every
# case has a process of its own; the other builds keep a process per case,
# where that costs little and a failure stands alone.
if(VARKEL_SANITIZE)
  set(_varkel_test_process_default SUITE)
else()
  set(_varkel_test_process_default CASE)
endif()
set(VARKEL_TEST_PROCESS ${_varkel_test_process_default} CACHE STRING
    "One test process per GoogleTest case (CASE) or per suite (SUITE)")
set_property(CACHE VARKEL_TEST_PROCESS PROPERTY STRINGS CASE SUITE)

# varkel_register_tests(<target> [ENVIRONMENT <var=value...>]): registers the
# GoogleTest binary's tests with ctest, found when ctest runs: one per case
# (named Suite.Case) or one per suite (named <target>:Suite.*), as
# VARKEL_TEST_PROCESS says.
function(varkel_register_tests target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  if(VARKEL_TEST_PROCESS STREQUAL "CASE")
    set(properties "")
    if(ARG_ENVIRONMENT)
      set(properties PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST ${properties})
    return()
  elseif(NOT VARKEL_TEST_PROCESS STREQUAL "SUITE")
    message(FATAL_ERROR "VARKEL_TEST_PROCESS is CASE or SUITE, not ${VARKEL_TEST_PROCESS}")
  endif()
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  file(GENERATE OUTPUT ${include_file} CONTENT
"set(_exe [==[$<TARGET_FILE:${target}>]==])
set(_target [==[${target}]==])
set(_file [==[${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake]==])
set(_env [==[${ARG_ENVIRONMENT}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/VarkelSuiteTests.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# varkel_add_tests(<target> [LIBS <body libs...|ALL>] [EXTRA <other libs...>]
#                  [PLAIN_MAIN])
# One GoogleTest binary from the *_test.cpp files of the current directory
# (recursively), registered with ctest (varkel_register_tests).  The first
# of LIBS is the library under test (with ALL: the first of the body).  A
# binary that links the whole body starts as a test program
# (tests/test_main.cpp) unless PLAIN_MAIN: the tests of the start-ups
# themselves start nothing.
function(varkel_add_tests target)
  cmake_parse_arguments(ARG "PLAIN_MAIN" "" "LIBS;EXTRA" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  # The first library is the one under test: no tests until it exists.  The
  # others are linked when present (varkel_body_link skips missing ones).
  list(GET ARG_LIBS 0 tested)
  if(NOT tested STREQUAL "ALL" AND NOT TARGET ${tested})
    return()
  endif()
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${VARKEL_TEST_OPTIONS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  varkel_test_pch(${target} ${sources})
  varkel_test_batches(${target})
  varkel_body_link(${target} ${ARG_LIBS})
  if("ALL" IN_LIST ARG_LIBS AND TARGET varkel_daemon_core AND NOT ARG_PLAIN_MAIN)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/test_main.cpp)
    set(main_library "")
  else()
    set(main_library GTest::gtest_main)
  endif()
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock ${main_library}
                        Threads::Threads ${ARG_EXTRA})
  varkel_register_tests(${target} ENVIRONMENT "VARKEL_TEST_DATA=${CMAKE_CURRENT_SOURCE_DIR}")
endfunction()

# varkel_plugin_host_link(<target> [<body libs...>|ALL]): links the target
# as a host of the Python function library, which leaves its calls into the
# body for the host to resolve: the whole of every library the plugin may
# call into (its layer row and the rows below), exported, so what the plugin
# needs is there even when the host itself never calls it.  The body libs
# (by default those same libraries) resolve what they call in turn.
function(varkel_plugin_host_link target)
  _varkel_layer_closure(python-bindings/pyfuncs dirs)
  set(archives "")
  foreach(dir ${dirs})
    _varkel_layer_key(${dir} key)
    get_property(lib GLOBAL PROPERTY VARKEL_LAYER_TARGET_${key})
    if(NOT dir MATCHES "^python-bindings" AND TARGET ${lib})
      list(APPEND archives $<TARGET_FILE:${lib}>)
      list(APPEND libs ${lib})
      add_dependencies(${target} ${lib})
    endif()
  endforeach()
  set(body ${ARGN})
  if(NOT body)
    set(body ${libs})
  endif()
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  target_link_libraries(${target} PRIVATE "-Wl,--whole-archive" ${archives}
                        "-Wl,--no-whole-archive")
  varkel_body_link(${target} ${body})
endfunction()
