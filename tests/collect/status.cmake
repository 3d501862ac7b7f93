# Status service: records of every metric against fake tools and procfs
# fixtures, the pass and its loop, real child processes, and one pass on the
# host's own tools.
ovak_test(test_status_metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/statususage_test.cpp LIBS ovak_collect TIMEOUT 120)
ovak_test(test_status_power SOURCES ${CMAKE_CURRENT_LIST_DIR}/statuspower_test.cpp LIBS ovak_collect TIMEOUT 120)
ovak_test(test_status_service SOURCES ${CMAKE_CURRENT_LIST_DIR}/statusservice_test.cpp LIBS ovak_collect TIMEOUT 120)
add_executable(status_listener ${CMAKE_CURRENT_LIST_DIR}/status_listener.cpp)
ovak_test(test_status_host SOURCES ${CMAKE_CURRENT_LIST_DIR}/statushost_test.cpp LIBS ovak_collect TIMEOUT 180)
add_dependencies(test_status_host status_listener)
target_compile_definitions(test_status_host PRIVATE STATUS_LISTENER="$<TARGET_FILE:status_listener>")
ovak_test(test_status_drives SOURCES ${CMAKE_CURRENT_LIST_DIR}/statusdevices_test.cpp LIBS ovak_collect TIMEOUT 120)
