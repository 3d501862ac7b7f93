#pragma once
// Turns the daemon's control signals into Qt signals of the main thread.
//
// SIGUSR1 asks for a reload; SIGQUIT, SIGTERM and SIGINT ask for a stop.
// The handler never blocks: it sets a flag and, only when that flag was not
// already set, writes one wake-up byte to a non-blocking socket pair. Reloads
// that arrive while one is pending therefore become one reload, and a flood
// of signals can neither fill the socket nor stall the thread that must
// drain it. A stop always wins over a pending reload.
#include <QObject>

class QSocketNotifier;

class SignalChannel : public QObject
{
    Q_OBJECT
public:
    explicit SignalChannel(QObject *parent = nullptr);
    ~SignalChannel() override;

    // Creates the socket pair and installs the handlers. One channel per
    // process; false (with errno set) when something could not be set up.
    bool install();

signals:
    void reloadRequested();
    // sig: the stop signal that arrived first.
    void stopRequested(int sig);

private:
    void drain();

    QSocketNotifier *notifier = nullptr;
    bool stopSent = false;
};
