/*
 * Paces periodic checks. On each pass of the service loop, every registered entity is asked
 * whether its period has elapsed, all against one clock reading taken under the entity-set lock.
 * check() then runs on each entity that is due, and event() is emitted once after the lock is
 * released if any check reported. Entities queue records through store(), and a consumer takes
 * them all at once with fetch().
 */
#include "daemon/loopevent/loopevent.h"

#include <QDateTime>

static quint64 systemSeconds()
{
    return static_cast<quint64>(QDateTime::currentSecsSinceEpoch());
}

LoopEvent::Entity::Entity(quint64 period) : periodSecs(period)
{
}

LoopEvent::Entity::~Entity() = default;

bool LoopEvent::Entity::isDue()
{
    return isDue(systemSeconds());
}

// Example: period 60 and lastRun 1000. At now 1030 the gap of 30 is under 60, so the entity is not
// due. At now 1060 it runs and lastRun becomes 1060. lastRun 0 means the entity never ran, so it
// is due at once.
bool LoopEvent::Entity::isDue(quint64 now)
{
    const quint64 p = periodSecs.load();
    if (p == 0)
        return false;
    // A clock set back behind the last run makes the entity due at once.
    if (lastRun != 0 && lastRun <= now && now - lastRun < p)
        return false;
    lastRun = now;
    return true;
}

void LoopEvent::Entity::store(const QByteArray &record)
{
    QMutexLocker lock(&queueMutex);
    queue.append(record);
}

QList<QByteArray> LoopEvent::Entity::fetch()
{
    QList<QByteArray> out;
    QMutexLocker lock(&queueMutex);
    // Swapping hands over the whole queue and leaves it empty in one step under the lock, so a
    // record stored meanwhile lands in the next fetch.
    out.swap(queue);
    return out;
}

LoopEvent::LoopEvent(QObject *parent)
    : BaseService(QStringLiteral("loopevent"), parent), clock(systemSeconds)
{
}

LoopEvent::~LoopEvent() = default;

void LoopEvent::addEntity(Entity *e)
{
    if (!e)
        return;
    QMutexLocker lock(&entMutex);
    entities.insert(e);
}

void LoopEvent::removeEntity(Entity *e)
{
    if (!e)
        return;
    QMutexLocker lock(&entMutex);
    entities.remove(e);
}

bool LoopEvent::hasEntity(Entity *e) const
{
    QMutexLocker lock(&entMutex);
    return entities.contains(e);
}

void LoopEvent::setClock(std::function<quint64()> c)
{
    QMutexLocker lock(&entMutex);
    // An empty function would throw when runDue calls it, so a null clock falls back to the system
    // clock.
    clock = c ? std::move(c) : std::function<quint64()>(systemSeconds);
}

bool LoopEvent::runDue()
{
    bool reported = false;
    {
        QMutexLocker lock(&entMutex);
        const quint64 now = clock();
        // The clock is read once per pass, so all entities in a walk are judged against the same
        // second.
        for (Entity *e : qAsConst(entities)) {
            if (e->isDue(now) && e->check())
                reported = true;
        }
    }
    if (reported)
        emit event();
    return reported;
}

void LoopEvent::do_run()
{
    runDue();
    waitFor(1000);
}

void LoopEvent::do_reload()
{
}

void LoopEvent::do_stop()
{
}
