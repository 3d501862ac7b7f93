/*
 * Reads board temperatures from the JSON that "sensors -j" prints and fan speeds from ipmitool's
 * sensor list, and compares each reading with a threshold from Setting. A warning is stored per
 * reading at or above its threshold, followed by one status record; each kind is gated by its
 * event switch. parseSensorTemps walks the JSON recursively. A reading's position in its list
 * numbers it in both the warnings and the status record. Both collectors return false before
 * running any tool when both of their switches are off.
 */
#include "daemon/collect/sensors.h"

#include "daemon/collect/statusinfo.h"
#include "share/common.h"
#include "share/gbt31992.h"
#include "share/setting.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {

// Readings, thresholds and temperatures in warnings share one form.
QString temperatureText(double value)
{
    // 45.0 gives "45", and 45.125 gives "45.125".
    return QString::number(value, 'g', 6);
}

const char kFanCommandX86[] =
    "ipmitool sdr list | grep -i fan | grep -i speed | awk -F '|' '{gsub(/^[ \\t]+|[ \\t]+$/, \"\", $2); print $2}'";
const char kFanCommandOther[] =
    "ipmitool sdr list | grep -i fan | awk -F '|' '{gsub(/^[ \\t]+|[ \\t]+$/, \"\", $2); print $2}'";

} // namespace

QStringList parseSensorTemps(const QString &key, const QJsonValue &value)
{
    if (value.isDouble()) {
        // A number counts only when its key contains both "temp" and "input". {"coretemp":{"Core
        // 0":{"temp2_input":45.0,"temp2_max":80.0}}} gives one reading, "45".
        if (key.contains(QLatin1String("temp")) && key.contains(QLatin1String("input")))
            return QStringList{temperatureText(value.toDouble())};
        return QStringList();
    }
    if (value.isObject()) {
        // keys() lists them in ascending order.
        const QJsonObject object = value.toObject();
        QStringList readings;
        for (const QString &k : object.keys())
            readings += parseSensorTemps(k, object.value(k));
        return readings;
    }
    // Arrays, strings, booleans and nulls add nothing.
    return QStringList();
}

bool StatusInfo::getMotherboardTemperature()
{
    const bool warn = switchOn(EVENT_I_WARNING_BOARD_TEMPERATURE_EVENT);
    const bool status = switchOn(EVENT_I_STATUS_BOARD_TEMPERATURE_EVENT);
    if (!warn && !status)
        return false;

    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(getTerminalOutput(QStringLiteral("sensors -j")).toUtf8(), &error);
    // Unparsable or non-object output stores nothing, not even the status record.
    if (error.error != QJsonParseError::NoError || doc.isEmpty() || !doc.isObject())
        return false;
    const QStringList temps = parseSensorTemps(QStringLiteral("docRoot"), doc.object());
    const double threshold = Setting::getInstance()->get_I_boardTemperatureThreshold();

    QString entries;
    for (int i = 0; i < temps.size(); ++i) {
        // Temperatures "45" and "50" give " 0 45  1 50 ".
        entries += QLatin1Char(' ') + QString::number(i) + QLatin1Char(' ') + temps.at(i) + QLatin1Char(' ');
        // At or above the threshold; queued before the status record.
        if (warn && !(temps.at(i).toDouble() < threshold))
            storeRecord(AlarmCodes::BoardTemperatureWarning,
                        {temperatureText(threshold), QString::number(i), temps.at(i)}, true);
    }
    if (status)
        storeRecord(AlarmCodes::StatusBoardTemperature, {entries});
    return true;
}

bool StatusInfo::getFanSpeedStatus()
{
    const bool warn = switchOn(EVENT_I_WARNING_FAN_FAULT_EVENT);
    const bool status = switchOn(EVENT_I_STATUS_FAN_SPEED_EVENT);
    if (!warn && !status)
        return false;

    // On x86 boards only the fan sensors that report a speed.
    const bool x86 = getTerminalOutput(QStringLiteral("uname -m")).contains(QLatin1String("x86"));
    // On x86, only fan lines that also contain "speed" are read.
    const QString output = getTerminalOutput(QLatin1String(x86 ? kFanCommandX86 : kFanCommandOther));
    if (output.isEmpty())
        return false;

    const QStringList lines = output.split(QLatin1Char('\n'));
    const quint64 threshold = Setting::getInstance()->get_I_boardFanspeedThreshold();
    const QString thresholdText = QString::number(threshold);
    QString entries;
    for (int i = 0; i < lines.size(); ++i) {
        // The awk step prints the trimmed second column, e.g. "3600 RPM" gives "3600" and "RPM".
        const QStringList parts = lines.at(i).split(QLatin1Char(' '));
        if (parts.size() < 2)
            continue; // "disabled", the empty end: still counted in the numbering
        const QString index = QString::number(i);
        if (parts.at(1) == QLatin1String("RPM")) {
            entries += (i == 0 ? QString() : QStringLiteral(" ")) + index + QLatin1Char(' ') + parts.at(0);
            const quint64 speed = parts.at(0).toULongLong(); // no number: 0
            // A warning is stored when the speed is at or above the threshold.
            if (warn && speed >= threshold)
                storeRecord(AlarmCodes::FanWarning, {thresholdText, index, parts.at(0)});
        } else if (warn) {
            // A fan line without a speed ("no reading").
            storeRecord(AlarmCodes::FanWarning, {thresholdText, index, QStringLiteral("0")});
        }
    }
    // The status record is stored even when no line had a speed, with empty entries.
    if (status)
        storeRecord(AlarmCodes::StatusFanSpeed, {entries});
    return true;
}
