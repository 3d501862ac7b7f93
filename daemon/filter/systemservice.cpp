/*
 * Turns the SERVICE_START audit records of listed units into alarm records, with the host form
 * chosen by the channel given at construction.
 */
#include "daemon/filter/systemservice.h"

#include "daemon/frame/auditevent.h"
#include "share/gbt31992.h"
#include "share/log.h"

SystemServiceFilter::SystemServiceFilter(int channel) : channel(channel) {}

SystemServiceFilter::~SystemServiceFilter() = default;

void SystemServiceFilter::setServiceList(const QString &text)
{
    services.clear();
    if (text.isEmpty())
        return;
    for (const QString &part : text.split(QLatin1Char(','), Qt::KeepEmptyParts)) {
        if (!part.isEmpty())
            services.append(part);
    }
}

void SystemServiceFilter::addService(const QString &name)
{
    services.append(name);
}

bool SystemServiceFilter::filter(void *data)
{
    const AuditEvent *ev = static_cast<const AuditEvent *>(data);
    if (!ev)
        return false;
    for (const AuditRecord &r : ev->records) {
        if (r.typeName != QLatin1String("SERVICE_START"))
            continue;
        const QString unit = r.field(QStringLiteral("unit")).interp;
        // Only the first SERVICE_START record counts: an unlisted unit ends the event just as a
        // failed start does.
        if (!services.contains(unit))
            return false;
        const QString result = r.field(QStringLiteral("res")).interp;
        if (result == QLatin1String("failed")) {
            LOG_I("service %s failed to start: not reported as a start\n", unit.toUtf8().constData());
            return false;
        }
        AlarmCode kind = AlarmCodes::SystemService;
        kind.form = channel == 0 ? HostForm::Address : HostForm::Name;
        // The body holds the unit name followed by "1".
        store(alarmRecordBytes(kind, {unit, QStringLiteral("1")}));
        return true;
    }
    return false;
}
