# The daemon in mode NetType_I against the mock platform, in a network namespace.
pkg_check_modules(E2E_RDKAFKA_C REQUIRED IMPORTED_TARGET rdkafka)
ovak_test(e2e_station_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/station_e2e_test.cpp
  LIBS ovak_station ovak_share PkgConfig::RDKAFKA PkgConfig::E2E_RDKAFKA_C TIMEOUT 400)
add_dependencies(e2e_station_test ovak-daemon)
target_compile_definitions(e2e_station_test PRIVATE OVAK_DAEMON_BIN="$<TARGET_FILE:ovak-daemon>")
ovak_in_netns(e2e_station_test)
