#pragma once
// What the transport tests check after an outage, a refusal or a stop: every
// payload reached the broker or waits in the store.
#include <QByteArray>
#include <QList>
#include <QSet>

#include <gtest/gtest.h>

namespace kafkatest {

// Payloads "prefix-0", "prefix-1", ...
inline QList<QByteArray> numbered(const char *prefix, int count)
{
    QList<QByteArray> out;
    for (int i = 0; i < count; ++i)
        out.append(QByteArray(prefix) + '-' + QByteArray::number(i));
    return out;
}

// Every expected payload is on the topic or in the store (duplicates allowed).
inline ::testing::AssertionResult noneLost(const QList<QByteArray> &expected, const QList<QByteArray> &delivered,
                                           const QList<QByteArray> &stored)
{
    QSet<QByteArray> seen;
    for (const QByteArray &p : delivered)
        seen.insert(p);
    for (const QByteArray &p : stored)
        seen.insert(p);
    int lost = 0;
    QByteArray first;
    for (const QByteArray &p : expected) {
        if (!seen.contains(p)) {
            if (!lost)
                first = p;
            ++lost;
        }
    }
    if (lost == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << lost << " of " << expected.size() << " message(s) lost, first "
                                         << first.constData();
}

} // namespace kafkatest
