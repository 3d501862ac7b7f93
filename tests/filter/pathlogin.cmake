# Critical-file and log-in filters.
ovak_test(filter_pathfilter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pathfilter_test.cpp
  LIBS ovak_filter TIMEOUT 120)
