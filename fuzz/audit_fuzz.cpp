// Fuzz entry for the audit log parser: bytes as they could stand in
// audit.log (written by auditd, damaged, or written by someone else) go
// through AuditParser, the record building AuditManager uses, and every event
// it hands out is compared with a plain reading of the same bytes with
// libauparse. Nothing may crash, and the two readings must agree field by
// field.
//
// The first byte sets the size of the pieces fed (0: all at once; an
// unfinished line waits in the parser for its end, so the pieces need not
// end at line ends), the
// second holds flags: 1 hands out the events after every piece, 2 keeps
// copies of some events (they must not change afterwards), 4 changes the
// events after reading them (later events must not see it). The same bytes
// then go through the same parser a second time, so that what it keeps for
// reuse between passes is exercised too.
#include "daemon/frame/auditparser.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <auparse.h>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// The records of one event identity in a fixed order. Records that come in
// one parser event keep their order in both readings; where libauparse
// completes several events of the same identity (a repeated or damaged
// log), the order in which it does depends on how the bytes were fed.
QMap<QString, QString> canonical(const QMap<QString, QString> &events)
{
    QMap<QString, QString> out;
    for (auto it = events.cbegin(); it != events.cend(); ++it) {
        QStringList records = it.value().split(QStringLiteral("\n--\n"));
        records.sort();
        out.insert(it.key(), records.join(QStringLiteral("\n--\n")));
    }
    return out;
}

// Says where the two readings part before giving up, for whoever replays it.
void checkSame(const QMap<QString, QString> &gotEvents, const QMap<QString, QString> &wantEvents)
{
    if (gotEvents == wantEvents)
        return;
    const QMap<QString, QString> got = canonical(gotEvents);
    const QMap<QString, QString> want = canonical(wantEvents);
    if (got == want)
        return;
    QStringList keys = got.keys() + want.keys();
    keys.removeDuplicates();
    for (const QString &k : keys) {
        if (got.value(k) != want.value(k)) {
            std::fprintf(stderr, "event %s (%s by the parser, %s by the plain reading)\n--- parser:\n%s\n--- plain reading:\n%s\n",
                         qUtf8Printable(k), got.contains(k) ? "seen" : "not seen", want.contains(k) ? "seen" : "not seen",
                         qUtf8Printable(got.value(k)), qUtf8Printable(want.value(k)));
            break;
        }
    }
    std::abort();
}

QString fromAu(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

QString describe(const AuditRecord &r)
{
    QStringList out;
    out << QStringLiteral("%1 %2 %3.%4:%5 [%6]").arg(r.type).arg(r.typeName).arg(r.sec).arg(r.milli).arg(r.serial).arg(r.host);
    out << r.text;
    for (auto it = r.fields.cbegin(); it != r.fields.cend(); ++it)
        out << QStringLiteral("%1{%2|%3|%4|%5}").arg(it.key(), it.value().name).arg(it.value().type).arg(it.value().value, it.value().interp);
    return out.join(QLatin1Char('\n'));
}

QString describe(const AuditEvent &e)
{
    QStringList out;
    for (const AuditRecord &r : e.records)
        out << describe(r);
    return out.join(QStringLiteral("\n--\n"));
}

QString keyOf(const AuditRecord &r)
{
    return QStringLiteral("%1.%2:%3@%4").arg(r.sec).arg(r.milli).arg(r.serial).arg(r.host);
}

void append(QMap<QString, QString> &out, const QString &key, const QString &text)
{
    QString &d = out[key];
    if (!d.isEmpty())
        d += QStringLiteral("\n--\n");
    d += text;
}

// The plain reading: a record per parser record, its fields one by one
// (a repeated name: the later one wins), under the same two rules that keep
// libauparse safe: no question about a field without a name or value, no
// interpretation of a value it cannot decode.
void oracleCallback(auparse_state_t *au, auparse_cb_event_t kind, void *user)
{
    if (kind != AUPARSE_CB_EVENT_READY || auparse_first_record(au) <= 0)
        return;
    auto *out = static_cast<QMap<QString, QString> *>(user);
    do {
        AuditRecord r;
        if (const au_event_t *ts = auparse_get_timestamp(au)) {
            r.sec = ts->sec;
            r.milli = ts->milli;
            r.serial = ts->serial;
            if (ts->host)
                r.host = fromAu(ts->host);
        }
        r.type = auparse_get_type(au);
        r.typeName = fromAu(auparse_get_type_name(au));
        const bool hasFields = auparse_first_field(au) > 0;
        r.text = fromAu(auparse_get_record_text(au));
        if (hasFields) {
            do {
                const char *name = auparse_get_field_name(au);
                const char *value = name ? auparse_get_field_str(au) : nullptr;
                if (!name || !value)
                    continue;
                AuditField f;
                f.type = auparse_get_field_type(au);
                f.name = fromAu(name);
                f.value = fromAu(value);
                f.interp = AuditParser::interpretable(f.type, value) ? fromAu(auparse_interpret_field(au)) : f.value;
                r.addField(f);
            } while (auparse_next_field(au) > 0);
        }
        append(*out, keyOf(r), describe(r));
    } while (auparse_next_record(au) > 0);
}

// The lines AuditParser hands libauparse, all of them whole.
QByteArray recordLines(const QByteArray &log)
{
    QByteArray out;
    for (const QByteArray &line : log.split('\n')) {
        if (AuditParser::looksLikeRecord(line.constData(), line.size()))
            out += line + '\n';
    }
    return out;
}

QMap<QString, QString> oracle(const QByteArray &log, qint64 piece)
{
    QMap<QString, QString> out;
    auparse_state_t *au = auparse_init(AUSOURCE_FEED, nullptr);
    check(au != nullptr);
    auparse_add_callback(au, oracleCallback, &out, nullptr);
    for (qint64 at = 0; at < log.size(); at += piece)
        auparse_feed(au, log.constData() + at, size_t(qMin<qint64>(piece, log.size() - at)));
    auparse_flush_feed(au);
    auparse_destroy(au);
    return out;
}

// What a filter could do with an event it is offered, against the rules.
void meddle(AuditEvent *e)
{
    if (e->records.isEmpty())
        return;
    AuditRecord &r = e->records.first();
    if (r.fields.isEmpty())
        return;
    if (e->serial % 2) {
        r.fields.first().name = QStringLiteral("renamed");
        r.fields.last().value = QStringLiteral("changed");
    } else {
        const QString k = r.fields.firstKey();
        r.fields.remove(k);
        r.fields.insert(k + QStringLiteral("_x"), AuditField());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 2 || size > 1024 * 1024)
        return 0;
    const qint64 piece = bytes[0] ? bytes[0] : LLONG_MAX;
    const uint8_t flags = bytes[1];
    const QByteArray log(reinterpret_cast<const char *>(bytes) + 2, int(size - 2));
    const QMap<QString, QString> want = oracle(recordLines(log), piece);

    AuditParser parser;
    check(parser.isValid());
    QList<AuditEvent> kept;
    QStringList keptTexts;
    for (int round = 0; round < 2; ++round) {
        QMap<QString, QString> got;
        int offered = 0;
        auto offer = [&](AuditEvent *e) {
            check(!e->records.isEmpty());
            for (const AuditRecord &r : e->records)
                check(r.serial == e->serial);
            append(got, keyOf(e->records.first()), describe(*e));
            if ((flags & 2) && offered % 2 == 0) {
                kept << *e;
                keptTexts << describe(*e);
            }
            ++offered;
            if (flags & 4)
                meddle(e);
        };
        for (qint64 at = 0; at < log.size(); at += piece) {
            parser.feed(log.constData() + at, qMin<qint64>(piece, log.size() - at));
            if (flags & 1)
                parser.dispatch(offer);
        }
        parser.flush();
        parser.dispatch(offer);
        check(!parser.hasEvents());
        checkSame(got, want);
    }
    for (int i = 0; i < kept.size(); ++i)
        check(describe(kept.at(i)) == keptTexts.at(i));
    return 0;
}
