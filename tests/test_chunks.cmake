# Run after a test program is linked (cmake -P): lists its tests and writes
# the ctest file that runs them in chunks, a few tests of one suite per
# process. Under the sanitizers a test program takes most of a second to
# start and to check for leaks at exit, and most tests take less than that:
# with one process per test, starting processes was half of the test run.
#
#   TEST_EXECUTABLE  the test program
#   CTEST_FILE       the file to write (included by ctest)
#   CHUNK            at most this many tests per process
#   TIMEOUT          ctest time limit of one chunk (seconds)
#   ENVIRONMENT      environment of every chunk (one NAME=VALUE)
#   EXCLUDE          tests whose "Suite.Name" matches this expression are
#                    left out (registered elsewhere); empty: none
#
# With CHUNK 1 every test is a ctest test of its own, named as GoogleTest
# names it; a chunk of several is named "Suite.First..Last".
execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE _listing
  RESULT_VARIABLE _rc
  TIMEOUT 120)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${_rc}):\n${_listing}")
endif()

set(_out "")
set(_suite "")
set(_chunk "")
set(_count 0)

# Writes the chunk gathered so far as one ctest test.
macro(_flush)
  if(_count GREATER 0)
    list(GET _chunk 0 _first)
    if(_count EQUAL 1)
      set(_name "${_suite}${_first}")
    else()
      list(GET _chunk -1 _last)
      set(_name "${_suite}${_first}..${_last}")
    endif()
    list(TRANSFORM _chunk PREPEND "${_suite}")
    list(JOIN _chunk ":" _filter)
    string(APPEND _out
      "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_filter}]==])\n"
      "set_tests_properties([==[${_name}]==] PROPERTIES ENVIRONMENT [==[${ENVIRONMENT}]==] TIMEOUT ${TIMEOUT})\n")
    set(_chunk "")
    set(_count 0)
  endif()
endmacro()

string(REPLACE ";" "\\;" _listing "${_listing}")
string(REPLACE "\n" ";" _lines "${_listing}")
foreach(_line IN LISTS _lines)
  # Parametrised tests carry their parameter as a comment.
  string(REGEX REPLACE " *#.*$" "" _line "${_line}")
  if(_line MATCHES "^  ([^ ]+)$")
    set(_test "${CMAKE_MATCH_1}")
    if(_test MATCHES "^DISABLED_" OR _suite MATCHES "(^|/)DISABLED_")
      continue()
    endif()
    if(NOT EXCLUDE STREQUAL "" AND "${_suite}${_test}" MATCHES "${EXCLUDE}")
      continue()
    endif()
    list(APPEND _chunk "${_test}")
    math(EXPR _count "${_count} + 1")
    if(_count GREATER_EQUAL CHUNK)
      _flush()
    endif()
  elseif(_line MATCHES "^([^ ]+\\.)$")
    _flush()
    set(_suite "${CMAKE_MATCH_1}")
  endif()
endforeach()
_flush()

file(WRITE "${CTEST_FILE}" "${_out}")
