# One CTest test per GoogleTest suite rather than per test: every process of a
# sanitizer build pays most of a second to start, and the suites are a sixth
# as many as the tests. Each suite still runs in a process of its own, in
# parallel with the others, and `ctest -R <Suite>` picks one.
#
# Included by tests/CMakeLists.txt, this file defines nrp_add_gtest_suites().
# Included again by CTest (through the file that function generates), it lists
# the program's suites when the program is newer than its list, and adds them.

if(NOT NRP_SUITES_PROGRAM)
  set(NRP_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  function(nrp_add_gtest_suites target)
    set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
    file(GENERATE OUTPUT ${generated} CONTENT
"set(NRP_SUITES_PROGRAM \"$<TARGET_FILE:${target}>\")
set(NRP_SUITES_DIRECTORY \"${CMAKE_CURRENT_BINARY_DIR}\")
set(NRP_SUITES_LIST \"${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake\")
include(\"${NRP_GTEST_SUITES_SCRIPT}\")
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${generated})
  endfunction()
  return()
endif()

if(NOT EXISTS "${NRP_SUITES_LIST}" OR "${NRP_SUITES_PROGRAM}" IS_NEWER_THAN "${NRP_SUITES_LIST}")
  execute_process(COMMAND "${NRP_SUITES_PROGRAM}" --gtest_list_tests
                  WORKING_DIRECTORY "${NRP_SUITES_DIRECTORY}" TIMEOUT 60
                  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Cannot list the tests of ${NRP_SUITES_PROGRAM} (${result}):\n${errors}")
  endif()
  # Suites start a line; their tests are indented under them. A typed or
  # parameterised suite carries a comment after its name.
  string(REPLACE ";" "," listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  # A fresh build has no record of how long suites take: the longest start
  # first rather than last (seconds on two cores).
  set(costs Segments/WLEDModeSweepTest:62 SequenceTest:43 SDLOutTest:34 PlaylistEntryURLTest:32
      MultiSyncDiscoveryTest:16 HTTPVirtualDisplayTest:16 ChannelOutputThreadTest:16
      UDPOutputTest:15 PlaylistEntryImageTest:15)
  set(tests "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.")
      set(suite "${CMAKE_MATCH_1}")
      set(cost 0)
      foreach(entry IN LISTS costs)
        if(entry MATCHES "^(.*):([0-9]+)$" AND CMAKE_MATCH_1 STREQUAL suite)
          set(cost ${CMAKE_MATCH_2})
        endif()
      endforeach()
      string(APPEND tests
        "add_test([=[${suite}]=] [=[${NRP_SUITES_PROGRAM}]=] [=[--gtest_filter=${suite}.*]=])\n"
        "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [=[${NRP_SUITES_DIRECTORY}]=]"
        " SKIP_REGULAR_EXPRESSION \"\${NRP_SUITE_ALL_SKIPPED}\" COST ${cost})\n")
    endif()
  endforeach()
  file(WRITE "${NRP_SUITES_LIST}" "${tests}")
endif()
# A suite is skipped when all its tests were (they need what the machine
# lacks); one that also failed a test ends on the failures and fails.
set(NRP_SUITE_ALL_SKIPPED "\\[  PASSED  \\] 0 tests\\.\n\\[  SKIPPED \\] [^\n]*\n(\\[  SKIPPED \\] [^\n]*\n)*$")
include("${NRP_SUITES_LIST}")
