# Critical-file and log-in filters.
ovak_test(filter_pathfilter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pathfilter_test.cpp
  LIBS ovak_filter TIMEOUT 120)
ovak_test(filter_loginfilter_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/loginfilter_test.cpp
  LIBS ovak_filter TIMEOUT 120)
# Real kernel audit (starts "auditd -n" when none runs); run it by hand under
# flock /tmp/ovak-auditd.lock.
ovak_test(filter_pathlogin_kernel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/pathlogin_kernel_test.cpp
  LIBS ovak_filter LOCK auditd TIMEOUT 180)
