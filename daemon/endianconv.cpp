#include "daemon/endianconv.h"

#include <cstring>

EndianConv::EndianConv() {}

bool EndianConv::isBigEndian()
{
    const quint16 probe = 0x0102;
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 0x01;
}

int EndianConv::QByteArrayToUint32(quint32 *value, QByteArray bytes)
{
    unsigned char raw[4];
    for (int i = 0; i < 4; ++i)
        raw[i] = i < bytes.size() ? static_cast<unsigned char>(bytes.at(i)) : 0;
    if (value)
        std::memcpy(value, raw, sizeof raw);
    return 4;
}

int EndianConv::QByteArrayToUint16(quint16 *value, QByteArray bytes)
{
    unsigned char raw[2];
    for (int i = 0; i < 2; ++i)
        raw[i] = i < bytes.size() ? static_cast<unsigned char>(bytes.at(i)) : 0;
    if (value)
        std::memcpy(value, raw, sizeof raw);
    return 2;
}
