#include "daemon/frame/filtermanager.h"

FilterManager::FilterManager() = default;
FilterManager::~FilterManager() = default;

void FilterManager::registerFilter(Filter *f)
{
    if (!f)
        return;
    QMutexLocker lock(&fmMutex);
    for (const Entry &e : qAsConst(filters))
        if (e.filter == f)
            return;
    filters.append(Entry{f, 0});
}

void FilterManager::unregisterFilter(Filter *f)
{
    QMutexLocker lock(&fmMutex);
    if (!f) {
        filters.clear();
        return;
    }
    for (int i = 0; i < filters.size(); ++i) {
        if (filters.at(i).filter == f) {
            filters.removeAt(i);
            return;
        }
    }
}

bool FilterManager::filter(void *data)
{
    if (!data)
        return false;
    QMutexLocker lock(&fmMutex);
    if (filters.isEmpty())
        return false;
    bool result = false;
    for (Entry &e : filters) {
        const quint64 iv = e.filter->interval();
        // Each filter counts its own visits, so its calls depend on its own
        // interval only, not on its position or on the other filters.
        if (iv != 0 && e.visits % iv == 0) {
            if (e.filter->filter(data))
                result = true;
        }
        ++e.visits;
        ++counter;
    }
    return result;
}

int FilterManager::filterCount() const
{
    QMutexLocker lock(&fmMutex);
    return filters.size();
}

quint64 FilterManager::visitCount() const
{
    QMutexLocker lock(&fmMutex);
    return counter;
}
