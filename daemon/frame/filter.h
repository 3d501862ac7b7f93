#pragma once
// Base of every filter: judges raw events of one source and queues records.
#include "daemon/frame/cachedata.h"
#include <QtGlobal>

class Filter : public CacheData
{
public:
    Filter();
    virtual ~Filter();

    // Call interval: the filter is called on every interval-th event offered
    // to it (1: every event). 0 means the filter is never called.
    quint64 interval() const { return callInterval; }
    void setInterval(quint64 value) { callInterval = value; }

    // Examines one raw event (borrowed, valid during the call only), stores
    // zero or more records and returns true when the source should emit event().
    virtual bool filter(void *data) = 0;

private:
    quint64 callInterval = 1;
};
