#pragma once
// The ordered filters of one event source. The source calls filter() once per
// raw event on its own thread; the filters run under the manager's mutex, so
// a filter must never call back into the manager that runs it.
#include "daemon/frame/filter.h"
#include <QList>
#include <QMutex>

class FilterManager
{
public:
    FilterManager();
    ~FilterManager();

    // Appends a filter (null and already registered ones are ignored).
    // Its own visit count starts at 0, so it is called for the next event.
    void registerFilter(Filter *f);
    // Removes one filter; a null pointer removes every filter.
    void unregisterFilter(Filter *f = nullptr);
    // Offers the event to every registered filter in registration order; a
    // filter is called when its own visit count is a multiple of its
    // interval. True when any called filter returned true.
    bool filter(void *data);

    int filterCount() const;
    // Visits made by filter() in all (every filter visit counts once).
    quint64 visitCount() const;

protected:
    struct Entry {
        Filter *filter;
        quint64 visits; // events offered to this filter since it was registered
    };
    QList<Entry> filters;
    quint64 counter = 0;
    mutable QMutex fmMutex;
};
