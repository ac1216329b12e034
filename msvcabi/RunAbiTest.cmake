# Runs the test program and judges it by what it printed as well as by its
# exit status: under Wine a process that died of an unhandled exception can
# end with status 0, and a program that never got to its checks prints no
# closing line.
#
#   cmake [-DRUNNER=<wine>] -DPROGRAM=<exe> [-DLIBRARY=<dll>] [-DEXPECT_FAILURE=<regex>]
#         [-DEXPECT_STDERR=<regex>] -P RunAbiTest.cmake
#
# With EXPECT_FAILURE the run must fail, and print a line matching it; with
# EXPECT_STDERR its standard error must match.
cmake_minimum_required(VERSION 3.25)
set(command ${PROGRAM})
if(RUNNER)
  set(command ${RUNNER} ${PROGRAM})
endif()
if(LIBRARY)
  list(APPEND command ${LIBRARY})
endif()
execute_process(COMMAND ${command} OUTPUT_VARIABLE output ERROR_VARIABLE errors
  RESULT_VARIABLE status)
string(REPLACE "\r" "" output "${output}")
string(REPLACE "\r" "" errors "${errors}")
message("${output}")
if(errors)
  message("${errors}")
endif()
set(closing "")
if(output MATCHES "(^|\n)([0-9]+) passed, ([0-9]+) failed\n?$")
  set(closing "${CMAKE_MATCH_2} passed, ${CMAKE_MATCH_3} failed")
  set(passed ${CMAKE_MATCH_2})
  set(failed ${CMAKE_MATCH_3})
endif()
if(EXPECT_FAILURE)
  if(status EQUAL 0 OR NOT output MATCHES "${EXPECT_FAILURE}")
    message(FATAL_ERROR "the run should have failed with \"${EXPECT_FAILURE}\" (status ${status})")
  endif()
  return()
endif()
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the test program ended with status ${status}")
endif()
if(closing STREQUAL "")
  message(FATAL_ERROR "the test program ended without its closing line 'N passed, N failed'")
endif()
if(NOT failed EQUAL 0 OR passed EQUAL 0)
  message(FATAL_ERROR "the test program reported ${closing}")
endif()
if(EXPECT_STDERR AND NOT errors MATCHES "${EXPECT_STDERR}")
  message(FATAL_ERROR "the test program's standard error does not match \"${EXPECT_STDERR}\"")
endif()
