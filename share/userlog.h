#pragma once
// Identity of the component for the system log.
#include <QtGlobal>

// Sets the component name from ident ("ovak-cli..." -> configuration tool,
// "ovak-daemon..." -> monitoring software, otherwise unchanged), records the
// real user id and opens the system log (facility LOG_USER). The system log
// keeps the ident pointer: it must outlive the log connection.
void initUserLog(const char *ident);

// The component name (UTF-8) and user id recorded by initUserLog.
const char *userLogComponent();
quint32 userLogUserId();
