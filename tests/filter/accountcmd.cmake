# Account, outgoing-SSH, risk-command and service-start filters.

# Sends one real user-space audit record (SERVICE_START, USER_LOGIN, ...)
# through the kernel; see the comment at the top of auditsend.c.
add_executable(ovak-audit-send ${CMAKE_CURRENT_LIST_DIR}/auditsend.c)
target_link_libraries(ovak-audit-send PRIVATE PkgConfig::AUDIT)

ovak_test(filter_user_test SOURCES userfilter_test.cpp LIBS ovak_filter)
ovak_test(filter_ssh_test SOURCES sshfilter_test.cpp LIBS ovak_filter)
ovak_test(filter_hostcmd_test SOURCES hostcmdcall_test.cpp LIBS ovak_filter TIMEOUT 60)
ovak_test(filter_service_test SOURCES systemservice_test.cpp LIBS ovak_filter)
ovak_test(filter_accountcmd_kernel_test SOURCES accountcmd_kernel_test.cpp LIBS ovak_filter LOCK auditd TIMEOUT 180)
add_dependencies(filter_accountcmd_kernel_test ovak-audit-send)
target_compile_definitions(filter_accountcmd_kernel_test PRIVATE OVAK_AUDIT_SEND="$<TARGET_FILE:ovak-audit-send>")
