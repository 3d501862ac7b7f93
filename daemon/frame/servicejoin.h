#pragma once
// The stop rule both controllers keep: ask every service to stop, wait for
// every thread within one bound that all of them share (the controller
// first, then its services, none given less than what is left of it), and
// destroy nothing before all have ended (a QThread destroyed while it runs
// ends the process). A thread still running at the bound is named in the
// log; its owner must then leave the process without destroying anything.
#include <QDeadlineTimer>
#include <QList>

#include "daemon/frame/baseservice.h"

// Bound of a whole stop of the daemon, from the request to the last thread
// joined, in milliseconds.
constexpr int kStopBoundMs = 4000;

// Most of a stop's bound kept back from the controller for its services,
// which store what they still hold once asked to stop.
constexpr int kServiceReserveMs = 1000;

// The part of a stop's deadline that a controller (or anything joined before
// the services) may take: a quarter of what is left, at most
// kServiceReserveMs, stays for the services, so that a controller held
// busy past the bound does not leave them no time at all.
QDeadlineTimer beforeServices(QDeadlineTimer deadline);

// Asks each service to stop (a service that is not running is left as it is).
void stopServices(const QList<BaseService *> &services);
// Waits for each thread until the deadline, which all of them share. True
// when every thread has ended; the ones still running are logged by name.
bool joinServices(const QList<BaseService *> &services, QDeadlineTimer deadline);
