/*
 * Stores and looks up an audit record's fields by name and formats its time stamp.
 */
#include "daemon/frame/auditevent.h"

#include <QDateTime>

void AuditRecord::addField(const AuditField &f)
{
    fields.insert(f.name, f);
}

AuditField AuditRecord::field(const QString &name) const
{
    auto it = fields.constFind(name);
    return it == fields.constEnd() ? AuditField() : it.value();
}

QString AuditRecord::timeString() const
{
    // For example, sec 5 and milli 250 give 5250 ms; the format then drops the milliseconds.
    return QDateTime::fromMSecsSinceEpoch(sec * 1000 + milli).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
}
