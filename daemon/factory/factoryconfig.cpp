#include "daemon/factory/factoryconfig.h"

#include <QFileInfo>

#include "share/rangeparser.h"
#include "share/security.h"
#include "share/setting.h"

QString parameterKey(quint16 type)
{
    switch (static_cast<ParameterType>(type)) {
    case ParameterType::IpWhiteList:
        return CONFIG_II_SECEVENT_IP_WHITE_LIST_CONFIG;
    case ParameterType::PortWhiteList:
        return CONFIG_II_SECEVENT_OPEN_DISALLOW_PORT_CONFIG;
    case ParameterType::CriticalFileList:
        return CONFIG_II_SECEVENT_CRITICAL_FILE_LIST;
    case ParameterType::CdCheckPeriod:
        return CONFIG_II_SECEVENT_CD_CHECK_PERIOD;
    case ParameterType::IllegalPortCheckPeriod:
        return CONFIG_II_ARGCONFIG_OPEN_DISALLOW_PORT_CHECK_PERIOD;
    }
    return QString();
}

bool isPeriodParameter(quint16 type)
{
    return type == quint16(ParameterType::CdCheckPeriod) || type == quint16(ParameterType::IllegalPortCheckPeriod);
}

QStringList parseIpWhiteList(const QString &text, QString *refusal)
{
    // The white list reads only the first two pieces of a field; a third
    // one means the line is not what its sender thinks it is. An empty port
    // field would mean "every port" to the white list.
    const IpWhiteListText list = readIpWhiteList(text, [](const IpRuleLine &rule) {
        return rule.address.pieces <= 2 && rule.port.pieces <= 2 && !rule.port.text.isEmpty();
    });
    if (list.overBound > 0) {
        // Stored, the list would be cut at every reload: refused whole.
        if (refusal)
            *refusal = QStringLiteral("the lines name more than %1 addresses; the first left out is line %2")
                           .arg(kMaxWhiteListAddresses)
                           .arg(list.firstOverBound);
        return QStringList();
    }
    if (refusal)
        refusal->clear();
    return list.lines;
}

QStringList parsePortWhiteList(const QString &text)
{
    QStringList accepted;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        if (line.isEmpty())
            continue;
        if (parsePortListLine(line).ok())
            accepted << line;
    }
    return accepted;
}

QStringList parseCriticalFileList(const QString &text)
{
    QStringList accepted;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // A NUL would end the name early for the file system and for
        // auditctl alike: the line would stand for another file.
        if (line.isEmpty() || line.contains(QChar(0)))
            continue;
        const QFileInfo info(line);
        if (!info.exists())
            continue;
        if (info.isDir() && !line.endsWith(QLatin1Char('/')))
            continue;
        accepted << line;
    }
    return accepted;
}

bool parseCheckPeriod(const QString &text, quint64 *value)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok, 10);
    if (!ok || v == 0 || v > kMaxCheckPeriod)
        return false;
    *value = v;
    return true;
}

QString formatCheckPeriod(quint64 stored)
{
    return QString::number(static_cast<qint32>(static_cast<quint32>(stored & 0xFFFFFFFFu)));
}

ResultCode checkRequest(const QByteArray &frame, quint32 timestamp, bool checkCert, bool checkTimestamp,
                        qint64 nowUtc)
{
    if (checkCert && !check_signature(frame))
        return ResultCode::SignatureRejected;
    if (checkTimestamp && !check_timestamp(static_cast<qint64>(timestamp), nowUtc))
        return ResultCode::TimestampRejected;
    return ResultCode::Success;
}
