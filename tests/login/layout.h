#pragma once
// Checks a binary record against a table of (offset, width, value) rows.
// Integers are compared as the bytes of a native integer of that width, so
// the table states host byte order; names are compared as NUL-padded bytes.
// Every byte that no row covers must be zero.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace layout {

struct Row {
    int offset;
    int width;
    QByteArray bytes;   // expected content of the field
    const char *what;
};

inline QByteArray native(uint64_t v, int width)
{
    char buf[8] = {};
    switch (width) {
    case 1: { uint8_t x = uint8_t(v); std::memcpy(buf, &x, 1); break; }
    case 2: { uint16_t x = uint16_t(v); std::memcpy(buf, &x, 2); break; }
    case 4: { uint32_t x = uint32_t(v); std::memcpy(buf, &x, 4); break; }
    case 8: { std::memcpy(buf, &v, 8); break; }
    default: ADD_FAILURE() << "bad width " << width;
    }
    return QByteArray(buf, width);
}

inline Row u(int offset, int width, uint64_t v, const char *what)
{
    return Row{offset, width, native(v, width), what};
}

inline Row i64(int offset, int64_t v, const char *what)
{
    return Row{offset, 8, native(uint64_t(v), 8), what};
}

inline Row i32(int offset, int32_t v, const char *what)
{
    return Row{offset, 4, native(uint32_t(v), 4), what};
}

// A name field: the UTF-8 bytes followed by zeros up to the width.
inline Row name(int offset, int width, const QByteArray &utf8, const char *what)
{
    QByteArray b = utf8;
    b.append(QByteArray(width - utf8.size(), '\0'));
    return Row{offset, width, b, what};
}

inline void expect(const QByteArray &rec, int size, const std::vector<Row> &rows)
{
    ASSERT_EQ(rec.size(), size);
    QByteArray covered(size, '\0');
    for (const Row &r : rows) {
        ASSERT_LE(r.offset + r.width, size) << r.what;
        EXPECT_EQ(rec.mid(r.offset, r.width).toHex().toStdString(), r.bytes.toHex().toStdString())
            << r.what << " at offset " << r.offset;
        for (int i = r.offset; i < r.offset + r.width; ++i)
            covered[i] = 1;
    }
    for (int i = 0; i < size; ++i) {
        if (!covered[i]) {
            EXPECT_EQ(rec[i], '\0') << "byte " << i << " should stay zero";
        }
    }
}

} // namespace layout
