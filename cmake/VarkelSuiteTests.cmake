# Run by ctest (through a test binary's include file, see varkel_register_tests
# in VarkelTargets.cmake): registers one ctest test per GoogleTest suite of
# the binary, which runs the whole suite in one process.  Lists the suites
# again only when the binary is newer than the list.
#
# Expects: _exe (the binary), _target (its name, the tests' prefix), _file
# (where the list goes) and _env (the tests' environment, a list).
if(NOT EXISTS "${_exe}")
  add_test("${_target}_NOT_BUILT" "${_target}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${_file}" OR "${_exe}" IS_NEWER_THAN "${_file}")
  execute_process(COMMAND "${_exe}" --gtest_list_tests
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result
                  TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${_exe} --gtest_list_tests failed (${result}):\n${listing}${errors}")
  endif()
  # A suite's line starts at the first column and ends with "." (a typed or
  # parameterised suite's line carries a comment after it); its cases'
  # lines are indented.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
      set(name "${_target}:${suite}.*")
      string(APPEND script "add_test([==[${name}]==] [==[${_exe}]==] [==[--gtest_filter=${suite}.*]==])\n")
      if(_env)
        string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[${_env}]==])\n")
      endif()
    endif()
  endforeach()
  file(WRITE "${_file}" "${script}")
endif()
include("${_file}")
