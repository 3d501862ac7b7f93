#pragma once
// Starts of watched services: the service manager writes a SERVICE_START
// audit record with the unit's name in "unit" whenever it starts a unit; a
// listed unit (whole name, case-sensitive) becomes one alarm record of event
// code 40. A start whose result is "failed" is no start and is not reported.
#include "daemon/frame/filter.h"

#include <QString>
#include <QStringList>

class SystemServiceFilter : public Filter
{
public:
    // channel 0: the record's host in the address form (platform
    // controller); any other: the host name alone (device controller).
    explicit SystemServiceFilter(int channel);
    ~SystemServiceFilter();

    // Replaces the list by the non-empty comma-separated parts of text, kept
    // as they are (no trimming; order and duplicates kept). An empty text
    // leaves the list empty. Call only while the filter is not registered.
    void setServiceList(const QString &text);
    // Appends one name as it is (empty names and duplicates included).
    void addService(const QString &name);
    QStringList getServices() const { return services; }
    int getChannel() const { return channel; }

    // data: an AuditEvent, or null. Looks at the first SERVICE_START record
    // only. True exactly when a record was stored.
    bool filter(void *data) override;

private:
    QStringList services;
    int channel;
};
