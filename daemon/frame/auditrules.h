#pragma once
// The audit rule operations are members of AuditManager (auditrules.cpp).
#include "daemon/frame/auditmanager.h"
