#pragma once
// One parsed audit event: its records (log lines) and their fields.
#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

struct AuditField
{
    int type = -1;  // the parser's field classification
    QString name;   // field name as written, e.g. "pid", "exe", "key"
    QString value;  // raw value as written (quotes and hex kept)
    QString interp; // the parser's interpreted value
};

struct AuditRecord
{
    int type = 0;        // numeric record type, e.g. 1300
    QString typeName;    // e.g. "SYSCALL", "PATH", "USER_LOGIN"
    qint64 sec = 0;      // time stamp of the event
    quint32 milli = 0;
    quint64 serial = 0;
    QString host;        // node name when the line carries one
    QString text;        // the whole record line
    QMap<QString, AuditField> fields;

    // Stores the field under its name; a later field of the same name wins.
    void addField(const AuditField &f);
    // The field of that name, or a default field (type -1, empty texts).
    AuditField field(const QString &name) const;
    // Local time of the time stamp as "yyyy-MM-dd hh:mm:ss".
    QString timeString() const;
};

class AuditEvent
{
public:
    explicit AuditEvent(quint64 serial) : serial(serial) {}

    void append(const AuditRecord &r) { records.append(r); }

    quint64 serial;
    QList<AuditRecord> records;
};
