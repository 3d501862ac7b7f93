#pragma once
// Reads the leading 32-bit and 16-bit fields of a byte array in memory order.
// Nothing is swapped: callers that read big-endian fields swap the value
// themselves.
#include <QByteArray>
#include <QtGlobal>

class EndianConv
{
public:
    EndianConv();

    // Whether the host stores the most significant byte first.
    bool isBigEndian();
    // Lays bytes 0..3 (0 past the array's end) into *value; returns 4.
    int QByteArrayToUint32(quint32 *value, QByteArray bytes);
    // Lays bytes 0..1 (0 past the array's end) into *value; returns 2.
    int QByteArrayToUint16(quint16 *value, QByteArray bytes);
};
