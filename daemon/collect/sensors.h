#pragma once
// Board temperature and fan metrics of the status service: temperatures from
// the JSON that "sensors -j" prints, fan speeds from the management
// controller's sensor list (ipmitool).
#include <QJsonValue>
#include <QString>
#include <QStringList>

// The temperature readings under value, found under key: a number counts
// when its key contains both "temp" and "input" (case-sensitive); an object
// is walked in ascending key order; arrays and other values give nothing.
// Each reading is printed in the "g" form with 6 significant digits.
QStringList parseSensorTemps(const QString &key, const QJsonValue &value);

