# Critical-file and log-in filters.
ovak_test(filter_pathfilter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pathfilter_test.cpp
  LIBS ovak_filter TIMEOUT 120)
ovak_test(filter_loginfilter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/loginfilter_test.cpp
  LIBS ovak_filter TIMEOUT 120)
