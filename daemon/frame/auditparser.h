#pragma once
// Audit log bytes in, audit events out: libauparse in feed mode, its records
// turned into AuditRecords and grouped into one AuditEvent per event
// identity (time stamp, serial, node). No file, thread or filter inside, so
// that tests and the fuzzer drive it directly; AuditManager feeds it from the
// log and offers its events to the filters.
//
// The log is outside input: a corrupted or foreign-written line must never
// stop the agent. libauparse is therefore never asked about a field whose
// name or value it could not parse (it dereferences them unchecked), and
// never asked to interpret a value that its decoders would read past the end
// of (see interpretable()); such a value is kept as written.
#include "daemon/frame/auditevent.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <auparse.h>
#include <functional>
#include <memory>

class AuditParser
{
public:
    AuditParser();
    ~AuditParser();
    AuditParser(const AuditParser &) = delete;
    AuditParser &operator=(const AuditParser &) = delete;

    // False when libauparse could not be set up (logged); nothing is parsed then.
    bool isValid() const { return au != nullptr; }

    // Hands bytes to the parser; events it completes are kept until dispatch.
    // An unfinished last line waits for the rest of it (or for flush). Lines
    // that do not start as an audit record does are dropped.
    void feed(const char *data, qint64 size);
    // Completes every event the parser holds, an unfinished last line
    // included; libauparse's result (0: ok).
    int flush();
    // Completes the events that have waited long enough for more records.
    void ageEvents();

    bool hasEvents() const { return !events.isEmpty(); }
    // Offers every completed event, in ascending order of identity (serial
    // first), then deletes them. offer must not keep the pointer; it may
    // keep copies of the event or its records.
    void dispatch(const std::function<void(AuditEvent *)> &offer);

    // Whether libauparse may be asked to interpret a value of that field
    // type: its decoders of hex-encoded values read past their buffer on
    // values that are not what the kernel writes (a proctitle that is not
    // hex, a socket address too short for its family).
    static bool interpretable(int fieldType, const char *value);
    // Whether a line (without its line end) starts as auditd starts every
    // record: "type=<name> " or "node=<name> type=<name> ".
    static bool looksLikeRecord(const char *line, qint64 len);
    static constexpr qint64 kMaxLine = 1024 * 1024; // a longer unfinished line is dropped

    // Lines dropped, fields skipped (no name or value) and values kept
    // uninterpreted so far.
    quint64 skippedFields() const { return skipped; }
    quint64 droppedLines() const { return dropped; }
    quint64 uninterpretedValues() const { return uninterpreted; }

    // Adds one record to the event of its identity (created when missing).
    void addRecord(const AuditRecord &record);

private:
    struct EventKey
    {
        quint64 serial;
        qint64 sec;
        quint32 milli;
        QString host;
        bool operator<(const EventKey &o) const;
    };
    struct RecordBuilder;

    static void onAuparseEvent(auparse_state_t *au, auparse_cb_event_t kind, void *userData);
    void buildRecords(auparse_state_t *au);
    void noteSkippedField(const AuditRecord &r);
    void feedLines(const char *data, qint64 size);
    void feedWhole(const char *data, qint64 size);
    void noteUninterpreted(const AuditRecord &r, const char *name);
    AuditEvent *eventFor(const EventKey &key);

    auparse_state_t *au = nullptr;
    std::unique_ptr<RecordBuilder> builder; // turns parsed records into AuditRecords
    QMap<EventKey, AuditEvent *> events;    // completed events not yet dispatched
    AuditEvent *lastEvent = nullptr;        // the event of the last record added, while in events
    EventKey lastKey{0, 0, 0, QString()};
    QByteArray carry; // the unfinished last line fed
    quint64 dropped = 0;
    quint64 skipped = 0;
    quint64 uninterpreted = 0;
};
