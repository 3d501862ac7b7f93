#include "daemon/frame/cachedata.h"

CacheData::CacheData() = default;
CacheData::~CacheData() = default;

void CacheData::store(const QByteArray &record)
{
    QMutexLocker lock(&queueMutex);
    queue.append(record);
    count.store(queue.size());
}

QList<QByteArray> CacheData::fetch()
{
    QList<QByteArray> out;
    if (count.load() == 0)
        return out;
    QMutexLocker lock(&queueMutex);
    out.swap(queue);
    count.store(0);
    return out;
}

bool CacheData::isEmpty() const
{
    return count.load() == 0;
}
