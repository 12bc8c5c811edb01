# Lists the tests of one Windows test program under Wine and writes one CTest
# entry for each, so that every test gets a verdict of its own: a skip in one
# test can then never hide the failure of another.
#
#   cmake -DPROGRAM=... -DPREFIX=... -DOUTPUT=... -DWINEPREFIX=... -DSESSION=...
#         -DRUNNER=... [-DEXCLUDE=gtest-negative-filter] [-DSLOW=regex] -P wine-discover.cmake
#
# Tests whose full name matches SLOW wait out real time limits: labelled
# slow, and started first so that they do not end the run late.
#
# The program gives 77 when nothing failed and a test skipped (CTest's
# SKIP_RETURN_CODE), so the verdict never depends on the words it printed.

foreach(variable PROGRAM PREFIX OUTPUT WINEPREFIX SESSION RUNNER)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "wine-discover.cmake: ${variable} is not set")
  endif()
endforeach()

set(ENV{TAVREL_WINEPREFIX} "${WINEPREFIX}")
# Two programs built side by side share the prefix and its server: one
# listing at a time, so that one's end of the session cannot cut off the other.
file(LOCK "${WINEPREFIX}.lock" GUARD PROCESS TIMEOUT 600 RESULT_VARIABLE locked)
if(NOT locked STREQUAL "0")
  message(FATAL_ERROR "wine-discover.cmake: the Wine prefix stays locked: ${locked}")
endif()

# The session's server keeps none of this script's pipes, so the listing
# returns as soon as the program has ended.
execute_process(COMMAND "${SESSION}" start RESULT_VARIABLE started)
if(NOT started EQUAL 0)
  message(FATAL_ERROR "wine-discover.cmake: the Wine session did not start (${started})")
endif()
set(filter)
if(EXCLUDE)
  set(filter "--gtest_filter=-${EXCLUDE}")
endif()
execute_process(COMMAND "${RUNNER}" "${PROGRAM}" --gtest_list_tests ${filter}
                INPUT_FILE /dev/null OUTPUT_VARIABLE listing ERROR_VARIABLE errors
                RESULT_VARIABLE listed TIMEOUT 120)
execute_process(COMMAND "${SESSION}" stop)
file(LOCK "${WINEPREFIX}.lock" RELEASE)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "wine-discover.cmake: ${PROGRAM} --gtest_list_tests failed (${listed}):\n${listing}\n${errors}")
endif()

string(REPLACE "\r" "" listing "${listing}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(count 0)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)( +#.*)?$")
    if(suite STREQUAL "")
      message(FATAL_ERROR "wine-discover.cmake: a test before its suite in:\n${listing}")
    endif()
    set(test "${suite}.${CMAKE_MATCH_1}")
    set(slow "")
    if(SLOW AND test MATCHES "${SLOW}")
      set(slow " LABELS slow COST 1000")
    endif()
    string(APPEND script
      "add_test([==[${PREFIX}${test}]==] [==[${RUNNER}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${test}]==])\n"
      "set_tests_properties([==[${PREFIX}${test}]==] PROPERTIES FIXTURES_REQUIRED wine\n"
      "  ENVIRONMENT [==[TAVREL_WINEPREFIX=${WINEPREFIX}]==] TIMEOUT 120 SKIP_RETURN_CODE 77\n"
      "  FAIL_REGULAR_EXPRESSION [==[Running 0 tests]==]${slow})\n")
    math(EXPR count "${count} + 1")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "wine-discover.cmake: a line that names no test: \"${line}\"")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "wine-discover.cmake: ${PROGRAM} lists no test")
endif()
file(WRITE "${OUTPUT}.part" "${script}")
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
