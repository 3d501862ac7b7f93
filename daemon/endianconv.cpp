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

namespace {

// Lays the first sizeof(T) bytes of the array into *value in memory order, a
// byte past the array's end counting as 0; returns the number of bytes.
template <typename T>
int layBytes(T *value, const QByteArray &bytes)
{
    unsigned char raw[sizeof(T)];
    for (int i = 0; i < int(sizeof(T)); ++i)
        raw[i] = i < bytes.size() ? static_cast<unsigned char>(bytes.at(i)) : 0;
    if (value)
        std::memcpy(value, raw, sizeof raw);
    return int(sizeof(T));
}

} // namespace

int EndianConv::QByteArrayToUint32(quint32 *value, QByteArray bytes) { return layBytes(value, bytes); }

int EndianConv::QByteArrayToUint16(quint16 *value, QByteArray bytes) { return layBytes(value, bytes); }
