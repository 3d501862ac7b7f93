# IP white list, connection filter with cut-off, listening-port filter, and
# the two shared pieces they build on (range parser, guarded kill).
ovak_test(test_rangeparser SOURCES ${CMAKE_CURRENT_LIST_DIR}/rangeparser_test.cpp LIBS ovak_share TIMEOUT 60)
ovak_test(test_pidkill SOURCES ${CMAKE_CURRENT_LIST_DIR}/pidkill_test.cpp LIBS ovak_share TIMEOUT 60)
ovak_test(test_ipwhitelist SOURCES ${CMAKE_CURRENT_LIST_DIR}/ipwhitelist_test.cpp LIBS ovak_filter TIMEOUT 120)
ovak_test(test_linkport_filter SOURCES ${CMAKE_CURRENT_LIST_DIR}/linkport_filter_test.cpp LIBS ovak_filter TIMEOUT 60)
ovak_test(test_linkport_netns SOURCES ${CMAKE_CURRENT_LIST_DIR}/linkport_netns_test.cpp LIBS ovak_filter
  LOCK netns TIMEOUT 900)
# The agent's own peers and connections: in a namespace and a private mount
# namespace, with the test's own hosts file and name server.
ovak_test(test_linkport_peers_netns SOURCES ${CMAKE_CURRENT_LIST_DIR}/linkport_peers_netns_test.cpp LIBS ovak_filter
  TIMEOUT 120)
ovak_in_netns(test_linkport_peers_netns)

# The range-parser fuzz entry built with the normal compiler and sanitizers, fed its corpus.
get_filename_component(LINKPORT_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR}/../../fuzz ABSOLUTE)
ovak_test(test_range_fuzz_replay SOURCES ${CMAKE_CURRENT_LIST_DIR}/range_fuzz_replay_test.cpp
  ${LINKPORT_FUZZ_DIR}/range_fuzz.cpp LIBS ovak_share TIMEOUT 60)
target_compile_definitions(test_range_fuzz_replay PRIVATE RANGE_FUZZ_CORPUS="${LINKPORT_FUZZ_DIR}/corpus-range")
