#pragma once
// Periodic check of optical drives: while the host has one, each due check
// reports it with the drive's model.

#include <QList>
#include <QString>
#include <functional>

#include "daemon/loopevent/loopevent.h"

class CDCheck : public LoopEvent::Entity
{
public:
    // One optical drive: its kernel name (sr0) and its udev "ID_MODEL".
    struct Drive
    {
        QString sysname;
        QString model;
    };
    using DriveSource = std::function<QList<Drive>()>;

    explicit CDCheck(quint64 period);

    // The name of the drive found last: its model, or its kernel name when
    // the drive has no model. Empty when there is no drive.
    QString getCdDeviceName();
    bool check() override;

    // Where the drives come from; udev's block devices with "ID_CDROM" 1
    // when none is set.
    void setDriveSource(DriveSource source);

private:
    DriveSource source;
};
