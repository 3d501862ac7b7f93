#pragma once
// The stop order both controllers keep: ask every service to stop, wait for
// every thread within one bound, and destroy nothing before all have ended
// (a QThread destroyed while it runs ends the process).
#include <QDeadlineTimer>
#include <QList>

#include "daemon/frame/baseservice.h"

// Asks each service to stop (a service that is not running is left as it is).
void stopServices(const QList<BaseService *> &services);
// Waits for each thread until the deadline, which all of them share. True
// when every thread has ended; the ones still running are logged by name.
bool joinServices(const QList<BaseService *> &services, QDeadlineTimer deadline);
