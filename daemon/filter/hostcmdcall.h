#pragma once
// Risk commands: executions of watched programs started directly by a bash or
// csh shell. The owner installs one execute watch with the key
// "HOST_CMD_CALL" per listed path (AuditManager::addWatchHostCmdCall); the
// filter recognises those events by the key and reports one whose parent's
// program name, as it was started, is exactly "bash" or "csh" (a login shell
// "-bash", "sh" or "/bin/bash" is not reported). Event code 39, always with
// the address form of the host.
#include "daemon/frame/filter.h"

#include <QString>
#include <QStringList>

class HostCmdCall : public Filter
{
public:
    // channel: 0 for the platform controller, 1 for the device controller.
    explicit HostCmdCall(int channel);
    ~HostCmdCall();

    // Replaces the list by the non-empty comma-separated parts of text, kept
    // as they are (no trimming; order and duplicates kept). An empty text
    // leaves the list empty. Call only while the filter is not registered.
    void setRiskCommandList(const QString &text);
    QStringList getCommands() const { return commands; }
    int getChannel() const { return channel; }

    // data: an AuditEvent, or null. True exactly when a record was stored.
    bool filter(void *data) override;

    // The parent's program name as the filter judges it, from
    // "<proc>/<ppid>/cmdline" (proc root of sessionpaths): argv[0] after
    // trimming, reduced to its last path part when it names a csh. A null
    // string when ppid is not a plain number or the file cannot be read.
    static QString parentName(const QString &ppid);

private:
    QStringList commands; // the listed paths; the watches decide what reaches the filter
    int channel;
};
