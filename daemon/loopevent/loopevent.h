#pragma once
// Runs the periodic checks: once a second every entity whose period has
// elapsed runs its check; event() is emitted when any of them reported.
#include "daemon/frame/baseservice.h"
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QSet>
#include <atomic>
#include <functional>

class LoopEvent : public BaseService
{
    Q_OBJECT
public:
    class Entity
    {
    public:
        explicit Entity(quint64 period);
        virtual ~Entity();

        // Seconds between two runs; 0 switches the entity off.
        quint64 period() const { return periodSecs.load(); }
        void setPeriod(quint64 seconds) { periodSecs.store(seconds); }

        // Whether the entity runs now (and if so, records now as its last run).
        bool isDue();
        bool isDue(quint64 now);
        quint64 lastRunTime() const { return lastRun; }

        // Performs the check, stores records, true when it stored any.
        virtual bool check() = 0;

        void store(const QByteArray &record);
        QList<QByteArray> fetch();

    protected:
        std::atomic<quint64> periodSecs;
        quint64 lastRun = 0;
        QList<QByteArray> queue;
        QMutex queueMutex;
    };

    explicit LoopEvent(QObject *parent = nullptr);
    ~LoopEvent() override;

    void addEntity(Entity *e);
    void removeEntity(Entity *e);
    bool hasEntity(Entity *e) const;

    // Seconds since the epoch used to decide which entities are due
    // (the system clock unless replaced, e.g. by a test).
    void setClock(std::function<quint64()> clock);

    // One walk over the entities without the pacing wait; true when any
    // check reported (event() is emitted then).
    bool runDue();

signals:
    void event();

protected:
    void do_run() override;
    void do_reload() override;
    void do_stop() override;

private:
    QSet<Entity *> entities;
    mutable QMutex entMutex;
    std::function<quint64()> clock; // guarded by entMutex
};
