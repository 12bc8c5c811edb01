# One CTest entry per test of a Windows test program, found by listing the
# program's tests under Wine each time it is built (wine-discover.cmake).
#   tavrel_wine_tests(target NAME_PREFIX [EXCLUDE gtest-filter-patterns] [SLOW regex])
# The entries join the Wine session of tests/platform_win32 (fixture "wine").
set(TAVREL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")

function(tavrel_wine_tests target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "EXCLUDE;SLOW" "")
  set(TAVREL_WINE_DIR "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
  set(TAVREL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${target}_wine_tests.cmake")
  # Made again whenever the program changes, and whenever the list is missing.
  add_custom_command(OUTPUT "${_list}"
    COMMAND "${CMAKE_COMMAND}" -DPROGRAM=$<TARGET_FILE:${target}> -DPREFIX=${prefix} -DOUTPUT=${_list}
            -DWINEPREFIX=${TAVREL_WINEPREFIX} -DSESSION=${TAVREL_WINE_DIR}/wine-session.sh
            -DRUNNER=${TAVREL_WINE_DIR}/wine-run.sh "-DEXCLUDE=${arg_EXCLUDE}" "-DSLOW=${arg_SLOW}"
            -P "${TAVREL_WINE_DIR}/wine-discover.cmake"
    DEPENDS ${target} "${TAVREL_WINE_DIR}/wine-discover.cmake"
    COMMENT "Listing the tests of ${target} under Wine"
    VERBATIM)
  add_custom_target(${target}_wine_list ALL DEPENDS "${_list}")
  # Read by CTest at its start; a program never built is a failure, not
  # an empty suite.
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_wine_include.cmake")
  file(WRITE "${_include}"
       "if(EXISTS \"${_list}\")\n"
       "  include(\"${_list}\")\n"
       "else()\n"
       "  add_test(${prefix}${target}_NOT_LISTED ${target}_NOT_LISTED)\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
