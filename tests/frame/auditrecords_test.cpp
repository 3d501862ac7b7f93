// The records AuditManager hands to its filters against a plain reading of the
// same bytes with libauparse: every field, value and interpretation, over a
// log long enough for field maps to be reused from record to record, with
// filters that keep copies and filters that change what they were given.
#include "daemon/frame/auditmanager.h"
#include "testutil.h"

#include <QMap>
#include <QMutex>
#include <QStringList>
#include <QTemporaryDir>
#include <auparse.h>
#include <gtest/gtest.h>

namespace {

// One record as text: type, time stamp, text and all fields in key order.
QString describe(const AuditRecord &r)
{
    // The header line is "type typeName sec.milli:serial [host]". It is followed by the raw text
    // and then one line per field. Each field line shows the map key as well as the field's own
    // name, so a renamed field shows up even when its key did not change. Map iteration is in key
    // order, so insertion order never affects the text.
    QStringList out;
    out << QStringLiteral("%1 %2 %3.%4:%5 [%6]").arg(r.type).arg(r.typeName).arg(r.sec).arg(r.milli).arg(r.serial).arg(r.host);
    out << r.text;
    for (auto it = r.fields.cbegin(); it != r.fields.cend(); ++it)
        out << QStringLiteral("%1{%2|%3|%4|%5}").arg(it.key(), it.value().name).arg(it.value().type).arg(it.value().value, it.value().interp);
    return out.join(QLatin1Char('\n'));
}

// Records are joined with a "--" line, the same separator the oracle and Reader use between
// records of one event, so their texts are comparable.
QString describe(const AuditEvent &e)
{
    QStringList out;
    for (const AuditRecord &r : e.records)
        out << describe(r);
    return out.join(QStringLiteral("\n--\n"));
}

// The key names an event, not a record: the first event of variedLog gives "1765540000.100:5000".
QString eventKey(const AuditRecord &r)
{
    return QStringLiteral("%1.%2:%3").arg(r.sec).arg(r.milli).arg(r.serial);
}

// A null pointer from libauparse becomes an empty QString.
QString fromAu(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

// The straightforward reading: a record per parser record, its fields
// inserted one by one (a repeated name: the later one wins).
void oracleCallback(auparse_state_t *au, auparse_cb_event_t kind, void *user)
{
    // Only completed events are handled; an event with no first record is skipped.
    if (kind != AUPARSE_CB_EVENT_READY || auparse_first_record(au) <= 0)
        return;
    auto *out = static_cast<QMap<QString, QString> *>(user);
    do {
        AuditRecord r;
        const au_event_t *ts = auparse_get_timestamp(au);
        r.sec = ts->sec;
        r.milli = ts->milli;
        r.serial = ts->serial;
        // The host is set only when the timestamp carries one, leaving it empty otherwise, as the
        // manager's records are compared against.
        if (ts->host)
            r.host = fromAu(ts->host);
        r.type = auparse_get_type(au);
        r.typeName = fromAu(auparse_get_type_name(au));
        const bool hasFields = auparse_first_field(au) > 0;
        r.text = fromAu(auparse_get_record_text(au));
        if (hasFields) {
            do {
                AuditField f;
                f.type = auparse_get_field_type(au);
                f.name = fromAu(auparse_get_field_name(au));
                f.value = fromAu(auparse_get_field_str(au));
                f.interp = fromAu(auparse_interpret_field(au));
                r.addField(f);
            } while (auparse_next_field(au) > 0);
        }
        // Records are grouped under their event key and joined with the same separator
        // describe(AuditEvent) uses, so an oracle entry equals the description of the whole event.
        QString &d = (*out)[eventKey(r)];
        if (!d.isEmpty())
            d += QStringLiteral("\n--\n");
        d += describe(r);
    } while (auparse_next_record(au) > 0);
}

QMap<QString, QString> oracle(const QByteArray &log)
{
    QMap<QString, QString> out;
    // In feed mode the bytes are pushed in and the callback fires as events complete. The flush
    // hands over the events still pending at the end of the input, such as a final event that has
    // no following record.
    auparse_state_t *au = auparse_init(AUSOURCE_FEED, nullptr);
    auparse_add_callback(au, oracleCallback, &out, nullptr);
    auparse_feed(au, log.constData(), size_t(log.size()));
    auparse_flush_feed(au);
    auparse_destroy(au);
    return out;
}

QByteArray hex(const QByteArray &b)
{
    // Values are written as uppercase hex, as audit logs encode them, so libauparse treats them as
    // encoded values.
    return b.toHex().toUpper();
}

// n events of several kinds whose values change from event to event: short
// and long values, hex-encoded UTF-8, a record with a repeated field name,
// records of one kind with and without optional fields.
QByteArray variedLog(int n)
{
    QByteArray out;
    // The 0x1d byte separates the raw fields from the uppercase enriched fields that follow them
    // on each line, as auditd writes them.
    const char gs = '\x1d';
    const QByteArray users[] = {"root", "alice", "bob", "j\xc3\xb8rn"};
    for (int i = 0; i < n; ++i) {
        // The seconds advance every three events, the milliseconds cycle from 100 to 999, and the
        // serial is 5000+i, so every event has its own key. For example, i=4 gives
        // "1765540001.104:5004".
        const QByteArray ts = "msg=audit(" + QByteArray::number(1765540000 + i / 3) + "." +
                              QByteArray::number(100 + i % 900) + ":" + QByteArray::number(5000 + i) + "): ";
        // Multiplying by 7919 scatters the pids over 1000..50999. For example, i=1 gives 8919.
        const QByteArray pid = QByteArray::number(1000 + (i * 7919) % 50000);
        const QByteArray uid = QByteArray::number(i % 4 == 0 ? 0 : 1000 + i % 3);
        const QByteArray user = users[i % 4];
        // i%5 picks the kind of event. Remainders 0 and 1 give a five-record SYSCALL event closed
        // by EOE, 2 and 3 give a single USER_START or USER_LOGIN record, and 4 gives a USER_CMD
        // record.
        switch (i % 5) {
        case 0:
        case 1: {
            // Within these cases, an even i gives execve and an odd i gives openat. For example,
            // i=0 and i=6 are execve, and i=1 and i=5 are openat.
            const bool exec = i % 2 == 0;
            // A failing call (success=no, exit=-13) appears when i%7==0. The quoted HOST_CMD_CALL
            // key appears when i%3==0; otherwise the key is (null).
            out += "type=SYSCALL " + ts + "arch=c000003e syscall=" + (exec ? "59" : "257") + " success=" +
                   (i % 7 ? "yes" : "no") + " exit=" + (i % 7 ? "0" : "-13") + " a0=" + QByteArray::number(i, 16) +
                   " a1=7ffd5a1e2f10 a2=941 a3=1b6 items=2 ppid=1 pid=" + pid + " auid=" + uid + " uid=" + uid +
                   " gid=0 euid=0 suid=0 fsuid=0 egid=0 sgid=0 fsgid=0 tty=pts0 ses=" + QByteArray::number(i % 9) +
                   " comm=\"c" + QByteArray::number(i % 13) + "\" exe=\"/usr/bin/tool-" + QByteArray::number(i % 11) +
                   "\" subj=unconfined key=" + (i % 3 ? QByteArray("(null)") : QByteArray("\"HOST_CMD_CALL\"")) + gs +
                   "ARCH=x86_64 SYSCALL=" + (exec ? "execve" : "openat") + " AUID=\"" + user + "\" UID=\"" + user + "\"\n";
            out += "type=CWD " + ts + "cwd=\"/home/" + QByteArray::number(i % 5) + "/a/rather/long/working/directory\"\n";
            // When i%4==3 the name is hex-encoded UTF-8; otherwise it is a plain quoted path.
            const QByteArray name = i % 4 == 3 ? hex("/tmp/\xc3\xbc" "n\xc3\xaf" "c\xc3\xb8" "d" + QByteArray::number(i)) : "\"/etc/f" + QByteArray::number(i % 6) + "\"";
            // The cap_ fields are present only when i%3!=0, so PATH records come in two field
            // layouts.
            out += "type=PATH " + ts + "item=0 name=" + name + " inode=" + QByteArray::number(390000 + i) +
                   " dev=fe:01 mode=0100644 ouid=0 ogid=0 rdev=00:00 nametype=NORMAL" +
                   (i % 3 ? QByteArray(" cap_fp=0 cap_fi=0 cap_fe=0 cap_fver=0 cap_frootid=0") : QByteArray()) + gs +
                   "OUID=\"root\" OGID=\"root\"\n";
            out += "type=PROCTITLE " + ts + "proctitle=" + hex("tool\0-" + QByteArray::number(i)) + "\n";
            // EOE closes each multi-record event.
            out += "type=EOE " + ts + "\n";
            break;
        }
        case 2:
        case 3:
            out += QByteArray(i % 2 ? "type=USER_LOGIN " : "type=USER_START ") + ts + "pid=" + pid + " uid=0 auid=" + uid +
                   " ses=" + QByteArray::number(i % 9) + " subj=unconfined msg='op=" + (i % 2 ? "login" : "PAM:session_open") +
                   " acct=\"" + user + "\" exe=\"/usr/sbin/sshd\" hostname=10.0.0." + QByteArray::number(i % 250) +
                   " addr=10.0.0." + QByteArray::number(i % 250) + " terminal=" + (i % 3 ? "ssh" : "/dev/pts/1") +
                   " res=" + (i % 6 ? "success" : "failed") + "'" + gs + "UID=\"root\" AUID=\"" + user + "\"\n";
            break;
        default:
            // A repeated field name: the later one counts.
            out += "type=USER_CMD " + ts + "pid=" + pid + " uid=" + uid + " auid=" + uid + " ses=1 msg='cwd=\"/root\" cmd=" +
                   hex("ls -" + QByteArray::number(i)) + " terminal=pts/0 res=success res=" + (i % 2 ? "failed" : "success") +
                   "'" + gs + "UID=\"" + user + "\" AUID=\"" + user + "\"\n";
            break;
        }
    }
    return out;
}

// Describes every event it is offered, keeping nothing of it.
class Reader : public Filter
{
public:
    // Descriptions are stored per event key. A key seen twice is appended to rather than
    // overwritten, so a duplicate delivery shows up as a mismatch. Returning false still lets
    // later filters see the event, as the Meddler test's count confirms.
    bool filter(void *data) override
    {
        const auto *e = static_cast<AuditEvent *>(data);
        QMutexLocker l(&m);
        QString &d = seen[eventKey(e->records.first())];
        if (!d.isEmpty())
            d += QStringLiteral("\n--\n");
        d += describe(*e);
        return false;
    }
    QMap<QString, QString> events() const
    {
        QMutexLocker l(&m);
        return seen;
    }
    // This counts distinct event keys; run() waits for it to reach the expected number of events.
    int size() const
    {
        QMutexLocker l(&m);
        return seen.size();
    }

private:
    // The mutex is mutable so the const accessors can lock it.
    mutable QMutex m;
    QMap<QString, QString> seen;
};

// Keeps a copy of some records and of some field maps, with what they said
// when they were offered.
class Keeper : public Filter
{
public:
    // On every third call, a copy of the last record is kept together with its description at that
    // moment. On calls where n%3==1, the first record's field map is kept apart from the record
    // itself, whose fields are cleared. Calls where n%3==2 keep nothing. The test later compares
    // each copy against its stored text, after the manager has parsed thousands more events.
    bool filter(void *data) override
    {
        const auto *e = static_cast<AuditEvent *>(data);
        ++n;
        if (n % 3 == 0) {
            records << e->records.last();
            recordTexts << describe(e->records.last());
        } else if (n % 3 == 1) {
            AuditRecord head = e->records.first();
            head.fields.clear();
            heads << head;
            maps << e->records.first().fields;
            mapTexts << describe(e->records.first());
        }
        return false;
    }
    int n = 0;
    QList<AuditRecord> records;
    QStringList recordTexts;
    QList<AuditRecord> heads; // the records of the kept maps, without their fields
    QList<QMap<QString, AuditField>> maps;
    QStringList mapTexts;
};

// Changes what it is given, against the rules: renames a field in place, or
// swaps one key for another keeping the size of the map.
class Meddler : public Filter
{
public:
    // Odd calls rename the first field in place and overwrite the last field's value. Even calls
    // swap the first key for key+"_x" with an empty field, leaving the map's size unchanged.
    bool filter(void *data) override
    {
        auto *e = static_cast<AuditEvent *>(data);
        ++n;
        AuditRecord &r = e->records.first();
        // first(), last() and firstKey() need a non-empty map.
        if (r.fields.isEmpty())
            return false;
        if (n % 2) {
            r.fields.first().name = QStringLiteral("renamed");
            r.fields.last().value = QStringLiteral("changed");
        } else {
            const QString k = r.fields.firstKey();
            r.fields.remove(k);
            r.fields.insert(k + QStringLiteral("_x"), AuditField());
        }
        return false;
    }
    int n = 0;
};

class AuditRecords : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        log = dir.filePath("audit.log");
        am.setLogPath(log);
        am.setAuditctlPath("/bin/true"); // the destructor's rule reset must not touch the host
        // The log starts empty, so tailing begins at its start.
        ASSERT_TRUE(testutil::writeFile(log, QByteArray()));
    }
    void TearDown() override
    {
        am.stop();
        am.wait();
    }
    // Each event is appended in one write, only once the manager is tailing this log, so none can
    // land before tailing began.
    void run(const QByteArray &bytes, int events)
    {
        am.start();
        ASSERT_TRUE(testutil::waitUntil([&] { return AuditManager::tailOffset(log) >= 0; }));
        QFile f(log);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Append));
        ASSERT_EQ(f.write(bytes), bytes.size());
        f.close();
        // The wait ends when the reader holds the expected number of distinct events; on timeout
        // the count it reached is printed.
        ASSERT_TRUE(testutil::waitUntil([&] { return reader.size() >= events; }, 30000)) << reader.size();
        am.stop();
        ASSERT_TRUE(am.wait(10000));
    }

    QTemporaryDir dir;
    QString log;
    AuditManager am;
    Reader reader;
};

void expectSame(const QMap<QString, QString> &got, const QMap<QString, QString> &want)
{
    // Equal sizes, together with every wanted key matching, also rule out extra or missing events
    // in what was received.
    ASSERT_EQ(got.size(), want.size());
    int shown = 0;
    for (auto it = want.cbegin(); it != want.cend(); ++it) {
        const QString g = got.value(it.key());
        // Every mismatch increments shown, but only the first three are printed, so any mismatch
        // still fails the final check.
        if (g != it.value() && shown++ < 3)
            ADD_FAILURE() << "event " << it.key().toStdString() << "\n got: " << g.toStdString()
                          << "\nwant: " << it.value().toStdString();
    }
    EXPECT_EQ(shown, 0);
}

} // namespace

TEST_F(AuditRecords, EveryFieldAsTheParserGivesIt)
{
    const QByteArray bytes = variedLog(4000);
    const QMap<QString, QString> want = oracle(bytes);
    // Every serial is distinct, so the oracle gives exactly one entry per generated event.
    ASSERT_EQ(want.size(), 4000);
    am.registerFilter(&reader);
    run(bytes, want.size());
    expectSame(reader.events(), want);
}

TEST_F(AuditRecords, KeptCopiesStayAsTheyWere)
{
    const QByteArray bytes = variedLog(3000);
    const QMap<QString, QString> want = oracle(bytes);
    Keeper keeper;
    am.registerFilter(&reader);
    am.registerFilter(&keeper);
    run(bytes, want.size());
    expectSame(reader.events(), want);
    ASSERT_EQ(keeper.records.size(), keeper.recordTexts.size());
    // 3000 events with every third one copied gives 1000 kept records, above the bound of 900.
    ASSERT_GT(keeper.records.size(), 900);
    for (int i = 0; i < keeper.records.size(); ++i)
        ASSERT_EQ(describe(keeper.records.at(i)), keeper.recordTexts.at(i)) << i;
    ASSERT_GT(keeper.maps.size(), 900);
    for (int i = 0; i < keeper.maps.size(); ++i) {
        // The header is rebuilt from the kept record and its kept map before comparing against the
        // text stored at copy time.
        AuditRecord r = keeper.heads.at(i);
        r.fields = keeper.maps.at(i);
        ASSERT_EQ(describe(r), keeper.mapTexts.at(i)) << i;
    }
}

TEST_F(AuditRecords, AFilterChangingItsEventDoesNotReachLaterRecords)
{
    const QByteArray bytes = variedLog(3000);
    const QMap<QString, QString> want = oracle(bytes);
    Meddler meddler;
    am.registerFilter(&reader); // sees each event before the meddler
    am.registerFilter(&meddler);
    run(bytes, want.size());
    // The meddler changed every event it was offered, yet the reader's descriptions must still
    // match the oracle.
    EXPECT_EQ(meddler.n, want.size());
    expectSame(reader.events(), want);
}

TEST_F(AuditRecords, ManyFieldLayoutsComeAndGo)
{
    // More kinds of records (sequences of field names) than are kept at a
    // time, coming back in turns.
    QByteArray bytes;
    const int n = 3000;
    for (int i = 0; i < n; ++i) {
        const QByteArray ts = "msg=audit(1765541000." + QByteArray::number(i % 1000) + ":" + QByteArray::number(9000 + i) + "): ";
        QByteArray fields;
        // Since 37 and 600 share no factor, kind runs through all 600 values every 600 events.
        // Each layout therefore returns five times in 3000 events. A kind has 1+kind%7 fields
        // named f((kind+13k)%97). For example, i=1 gives kind 37 and fields f37, f50 and f63.
        const int kind = (i * 37) % 600;
        for (int k = 0; k < 1 + kind % 7; ++k)
            fields += " f" + QByteArray::number((kind + k * 13) % 97) + "=" + QByteArray::number(i % (k + 2));
        bytes += "type=USER_CMD " + ts + "pid=" + QByteArray::number(i) + fields + " uid=0\n";
    }
    const QMap<QString, QString> want = oracle(bytes);
    ASSERT_EQ(want.size(), n);
    am.registerFilter(&reader);
    run(bytes, want.size());
    expectSame(reader.events(), want);
}
