#pragma once
// Record queue between a producer thread and the controller that drains it.
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <atomic>

class CacheData
{
public:
    CacheData();
    ~CacheData();

    // Appends one record; records are never dropped or merged.
    void store(const QByteArray &record);
    // Takes every queued record, in order, and leaves the queue empty.
    QList<QByteArray> fetch();
    bool isEmpty() const;

protected:
    QList<QByteArray> queue;
    mutable QMutex queueMutex;

private:
    std::atomic<int> count{0}; // lets isEmpty/fetch skip the lock when empty
};
