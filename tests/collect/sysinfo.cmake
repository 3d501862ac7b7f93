# Inventory records.
ovak_test(collect_sysinfo_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sysinfo_test.cpp LIBS ovak_collect TIMEOUT 120)
