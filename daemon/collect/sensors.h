#pragma once
// Board temperature and fan metrics of the status service: temperatures from
// the JSON that "sensors -j" prints, fan speeds from the management
// controller's sensor list (ipmitool).
#include <QJsonValue>
#include <QString>
#include <QStringList>

class QJsonDocument;

// The temperature readings under value, found under key: a number counts
// when its key contains both "temp" and "input" (case-sensitive); an object
// is walked in ascending key order; arrays and other values give nothing.
// Each reading is printed in the "g" form with 6 significant digits.
QStringList parseSensorTemps(const QString &key, const QJsonValue &value);

// Sensor output files, kept beside the metrics; nothing in the agent calls them.
// Reads the whole file up to its first NUL byte as UTF-8; "" when unreadable.
QString readSensorsJsonFile();
// Writes the document's indented JSON text over the file; nothing when it
// cannot be opened.
void writeSensorOutputFile(const QJsonDocument &document);
// Their files ("/mnt/dobrenka-host-sensors-json.txt",
// "/home/pelu/tmp-sensor-out.txt"), settable for tests.
void setSensorsJsonFilePath(const QString &path);
void setSensorOutputFilePath(const QString &path);
