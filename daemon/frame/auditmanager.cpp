#include "daemon/frame/auditmanager.h"

#include "share/common.h"
#include "share/log.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QRecursiveMutex>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char *const AuditManager::kDefaultLogPath = "/var/log/audit/audit.log";
const char *const AuditManager::kDefaultAuditctlPath = "/usr/sbin/auditctl";

namespace {

// Where the tail of each log file stands, kept for the whole process so that
// a service restarted within the process resumes where it stopped.
struct TailState
{
    quint64 inode = 0; // the inode last seen under the path
    qint64 offset = 0; // first byte not yet fed
};

QRecursiveMutex &tailMutex()
{
    static QRecursiveMutex m;
    return m;
}

QHash<QString, TailState> &tailStates()
{
    static QHash<QString, TailState> h;
    return h;
}

inline QString fromAu(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

} // namespace

namespace {

inline quint64 mixWord(quint64 h, quint64 w)
{
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

// A quick hash of a short byte string, a word at a time.
inline quint64 hashBytes(const char *s, size_t len)
{
    quint64 h = mixWord(0x243F6A8885A308D3ull, len);
    for (; len >= 8; s += 8, len -= 8) {
        quint64 w;
        memcpy(&w, s, 8);
        h = mixWord(h, w);
    }
    if (len) {
        quint64 w = 0;
        memcpy(&w, s, len);
        h = mixWord(h, w);
    }
    return h;
}

// A short text kept with the bytes it was converted from.
struct CachedText
{
    static constexpr size_t kMaxLen = 23;

    bool holds(const char *s, size_t len) const { return this->len == len && memcmp(key, s, len) == 0; }
    // The same for a NUL-terminated s, without measuring it first.
    bool holds(const char *s) const
    {
        if (len == 0xff)
            return false;
        for (size_t i = 0; i < len; ++i)
            if (s[i] != key[i])
                return false;
        return s[len] == '\0';
    }
    void set(const char *s, size_t len, const QString &t)
    {
        this->len = static_cast<unsigned char>(len);
        memcpy(key, s, len);
        text = t;
    }

    unsigned char len = 0xff; // 0xff: empty
    char key[kMaxLen];
    QString text;
};

// Texts that repeat from record to record (type names, field names, ids,
// flags, results) are converted once and shared: a direct-mapped cache whose
// slot is simply replaced on a miss.
template <size_t Slots>
class TextCache
{
public:
    QString get(const char *s, size_t len)
    {
        if (len > CachedText::kMaxLen)
            return QString::fromUtf8(s, int(len));
        CachedText &slot = table[hashBytes(s, len) & (Slots - 1)];
        if (!slot.holds(s, len))
            slot.set(s, len, QString::fromUtf8(s, int(len)));
        return slot.text;
    }
    QString get(const char *s) { return s ? get(s, strlen(s)) : QString(); }

private:
    static_assert((Slots & (Slots - 1)) == 0, "power of two");
    CachedText table[Slots];
};

} // namespace

// Turns the parser's current record into an AuditRecord on the service thread.
//
// Building a QMap of fields for every record is most of the cost of a busy
// log, so the maps are built from layouts: the records of one kind carry the
// same field names in the same order, and for each such sequence of names the
// sorted map is worked out once (a blank map with the keys and names in place
// and, for each of its entries, which field of the record fills it). A record
// then gets a copy of the blank map with its values written in key order,
// without comparing keys. Better still, the maps of records that no filter
// kept are taken back after the filters and refilled for the next record of
// the same layout, so a steady log allocates hardly any map nodes. Values are
// shared too: a field most often repeats its value of the last record of the
// layout, and short texts are kept in a small cache.
struct AuditManager::RecordBuilder
{
    static constexpr size_t kLayouts = 256;   // power of two
    static constexpr int kMaxSpareMaps = 1024; // bounds the memory kept for reuse

    using FieldMap = QMap<QString, AuditField>;

    struct Layout
    {
        QByteArray names;        // field names in record order, each ended by a NUL
        std::vector<int> order;  // per entry of blank (key order): the field that fills it
        FieldMap blank;          // keys and names set, values empty
        std::vector<const QChar *> keys; // the text of each key of blank, in key order
        // Per field of the record: its last value and interpretation, which
        // the next record of the layout most often repeats.
        std::vector<CachedText> recent;
        std::vector<FieldMap> spare;
        quint32 generation = 0;  // changes when the slot takes another layout
        quint64 lastUse = 0;     // when a record last looked it up
    };

    struct Value
    {
        int type;
        QString value;
        QString interp;
    };

    // A record built in the current pass whose map may be handed back.
    struct Built
    {
        AuditEvent *event;
        int index;
        int layout;
        quint32 generation;
    };

    struct TypeName
    {
        int type = 0;
        QString name;
    };
    TypeName typeNames[256];
    TextCache<1024> names;
    TextCache<4096> values;
    Layout layouts[kLayouts];
    int lastLayout[256] = {}; // by record type: the layout its last record had
    quint64 clock = 0;        // counts layout look-ups
    int spareMaps = 0;
    std::vector<Value> scratch;
    QByteArray recordNames;
    std::vector<Built> built;

    void fillFields(auparse_state_t *au, AuditRecord &r, AuditEvent *ev, int index);
    // The name of a record type, looked up once per type.
    QString typeName(auparse_state_t *au, int type)
    {
        TypeName &t = typeNames[type & 255];
        if (t.type != type || t.name.isNull()) {
            t.type = type;
            t.name = names.get(auparse_get_type_name(au));
        }
        return t.name;
    }
    QString text(const char *s, CachedText *recent);
    Layout &layoutFor(int type, int &slot);
    bool fillMap(FieldMap &m, const Layout &l);
    void keepMaps();
};

// Walks the fields of the parser's current record (already at its first
// field) into r.fields.
void AuditManager::RecordBuilder::fillFields(auparse_state_t *au, AuditRecord &r, AuditEvent *ev, int index)
{
    // Most records have the layout of the last record of their type: its
    // names are checked as the fields come, and its last values are looked
    // at first, field by field.
    Layout &guess = layouts[lastLayout[r.type & 255]];
    CachedText *recent = guess.recent.data();
    const size_t nrecent = guess.recent.size() / 2;
    const char *expect = guess.names.constData();
    const char *const expectEnd = expect + guess.names.size();
    bool asGuessed = true;
    recordNames.resize(0);
    size_t count = 0;
    do {
        const char *name = auparse_get_field_name(au);
        if (!name)
            name = "";
        const char *e = expect;
        if (asGuessed) {
            const char *n = name;
            while (e < expectEnd && *e == *n && *n) {
                ++e;
                ++n;
            }
        }
        if (asGuessed && e < expectEnd && *e == '\0' && name[e - expect] == '\0') {
            expect = e + 1;
        } else {
            const size_t nlen = strlen(name);
            if (asGuessed) {
                // The names part from the guess here: collect them from the start.
                asGuessed = false;
                recordNames = QByteArray(guess.names.constData(), int(expect - guess.names.constData()));
            }
            recordNames.append(name, int(nlen)).append('\0');
        }

        if (scratch.size() <= count)
            scratch.emplace_back();
        Value &v = scratch[count];
        CachedText *last = count < nrecent ? recent + 2 * count : nullptr;
        ++count;
        v.type = auparse_get_field_type(au);
        const char *value = auparse_get_field_str(au);
        v.value = text(value, last);
        const char *interp = auparse_interpret_field(au);
        if (last && interp && last[1].holds(interp)) {
            v.interp = last[1].text;
        } else if (interp && value && strcmp(interp, value) == 0) {
            // Most interpretations repeat the value: share the text then.
            v.interp = v.value;
            if (last && last[0].holds(value))
                last[1] = last[0];
        } else {
            v.interp = text(interp, last ? last + 1 : nullptr);
        }
    } while (auparse_next_field(au) > 0);
    if (asGuessed && expect != expectEnd) {
        // Fewer fields than the guess.
        asGuessed = false;
        recordNames = QByteArray(guess.names.constData(), int(expect - guess.names.constData()));
    }

    int slot = lastLayout[r.type & 255];
    if (asGuessed)
        guess.lastUse = ++clock;
    Layout &l = asGuessed ? guess : layoutFor(r.type, slot);
    FieldMap m;
    bool filled = false;
    while (!filled && !l.spare.empty()) {
        m = std::move(l.spare.back());
        l.spare.pop_back();
        --spareMaps;
        filled = fillMap(m, l);
    }
    if (!filled) {
        m = l.blank; // detached by fillMap
        fillMap(m, l);
    }
    r.fields = std::move(m);
    built.push_back(Built{ev, index, slot, l.generation});
}

inline QString AuditManager::RecordBuilder::text(const char *s, CachedText *recent)
{
    if (!s)
        return QString();
    if (recent && recent->holds(s))
        return recent->text;
    const size_t len = strlen(s);
    QString t = values.get(s, len);
    if (recent && len <= CachedText::kMaxLen)
        recent->set(s, len, t);
    return t;
}

AuditManager::RecordBuilder::Layout &AuditManager::RecordBuilder::layoutFor(int type, int &slot)
{
    // Two places per layout, so that two layouts of one place that come in
    // turns do not push each other out; a new one takes the place used less
    // lately.
    const quint64 hash = hashBytes(recordNames.constData(), size_t(recordNames.size()));
    const int a = int(hash & (kLayouts - 1));
    const int b = int((hash >> 32) & (kLayouts - 1));
    ++clock;
    if (layouts[a].names == recordNames)
        slot = a;
    else if (layouts[b].names == recordNames)
        slot = b;
    else
        slot = layouts[a].lastUse <= layouts[b].lastUse ? a : b;
    lastLayout[type & 255] = slot;
    Layout &l = layouts[slot];
    l.lastUse = clock;
    if (l.names == recordNames)
        return l;

    // A new sequence of names takes the place.
    spareMaps -= int(l.spare.size());
    l.spare.clear();
    ++l.generation;
    l.names = recordNames;
    l.blank.clear();
    l.order.clear();
    l.keys.clear();
    l.recent.clear();
    QMap<QString, int> winner; // name -> the field that wins (a repeated name: the later one)
    const char *p = recordNames.constData();
    const char *end = p + recordNames.size();
    for (int i = 0; p < end; ++i) {
        const size_t len = strlen(p);
        winner.insert(names.get(p, len), i);
        p += len + 1;
    }
    for (auto it = winner.cbegin(); it != winner.cend(); ++it) {
        AuditField f;
        f.name = it.key();
        l.blank.insert(l.blank.cend(), it.key(), f);
        l.order.push_back(it.value());
    }
    for (auto it = l.blank.cbegin(); it != l.blank.cend(); ++it)
        l.keys.push_back(it.key().constData());
    l.recent.resize(2 * size_t(recordNames.count('\0')));
    return l;
}

// Writes the values of the current record into m: a copy of the layout's
// blank map, or a map handed back from an earlier record of the same layout.
// The values are swapped in, so that a map whose keys turn out not to be the
// layout's (a filter changed it) can be given up with the record's values
// restored; false then.
bool AuditManager::RecordBuilder::fillMap(FieldMap &m, const Layout &l)
{
    if (m.size() != l.blank.size())
        return false;
    const QChar *const *key = l.keys.data();
    const int *from = l.order.data();
    for (auto it = m.begin(); it != m.end(); ++it, ++key, ++from) {
        if (it.key().constData() != *key) {
            // Swap back what was written so far.
            auto undo = m.begin();
            for (const int *f = l.order.data(); f != from; ++f, ++undo) {
                Value &v = scratch[size_t(*f)];
                qSwap(undo.value().value, v.value);
                qSwap(undo.value().interp, v.interp);
            }
            return false;
        }
        AuditField &f = it.value();
        Value &v = scratch[size_t(*from)];
        f.type = v.type;
        if (f.name.constData() != *key)
            f.name = it.key();
        // The old texts of a reused map go to the scratch, released when it
        // is next written.
        qSwap(f.value, v.value);
        qSwap(f.interp, v.interp);
    }
    return true;
}

// After the filters: takes back the maps that no filter kept, for reuse.
// Runs before the events are deleted.
void AuditManager::RecordBuilder::keepMaps()
{
    for (const Built &b : built) {
        if (spareMaps >= kMaxSpareMaps)
            break;
        Layout &l = layouts[b.layout];
        // A map that a filter kept a copy of (of the records, the record or
        // the map) is shared and would only be copied again when refilled:
        // it stays with its owner.
        if (l.generation != b.generation || !b.event->records.isDetached() ||
            b.index >= b.event->records.size())
            continue;
        FieldMap &m = b.event->records[b.index].fields;
        if (!m.isDetached() || m.size() != l.blank.size())
            continue;
        l.spare.push_back(std::move(m));
        ++spareMaps;
    }
    built.clear();
}

bool AuditManager::EventKey::operator<(const EventKey &o) const
{
    if (serial != o.serial)
        return serial < o.serial;
    if (sec != o.sec)
        return sec < o.sec;
    if (milli != o.milli)
        return milli < o.milli;
    return host < o.host;
}

AuditManager::AuditManager(QObject *parent)
    : BaseService(QStringLiteral("auditmanager"), parent),
      path(QString::fromLatin1(kDefaultLogPath)),
      ctlPath(QString::fromLatin1(kDefaultAuditctlPath)),
      builder(new RecordBuilder)
{
    parser = auparse_init(AUSOURCE_FEED, nullptr);
    if (parser)
        auparse_add_callback(parser, &AuditManager::onAuparseEvent, this, nullptr);
    else
        LOG_E("auparse_init error[%d]\n", errno);
}

AuditManager::~AuditManager()
{
    removeAllRules();
    closeLog();
    if (parser)
        auparse_destroy(parser);
    qDeleteAll(events);
    events.clear();
}

void AuditManager::setLogPath(const QString &p)
{
    path = p;
}

QString AuditManager::logPath() const
{
    return path;
}

void AuditManager::setAuditctlPath(const QString &p)
{
    ctlPath = p;
}

QString AuditManager::auditctlPath() const
{
    return ctlPath;
}

void AuditManager::setMaxReadPerPass(qint64 bytes)
{
    // The read buffer is a QByteArray: keep it well inside its size limit.
    maxRead = bytes > 0 ? qMin<qint64>(bytes, 64 * 1024 * 1024) : kDefaultMaxReadPerPass;
}

qint64 AuditManager::tailOffset(const QString &p)
{
    QMutexLocker lock(&tailMutex());
    auto it = tailStates().constFind(p);
    return it == tailStates().constEnd() ? -1 : it->offset;
}

void AuditManager::do_reload()
{
    check_and_open();
}

void AuditManager::do_stop()
{
    // Hand over what the parser still holds: nothing read is lost.
    if (parser) {
        int rc = auparse_flush_feed(parser);
        if (rc != 0)
            LOG_E("auparse_flush_feed(%p) error[%d]\n", static_cast<void *>(parser), rc);
    }
    dispatchEvents();
    closeLog();
}

void AuditManager::closeLog()
{
    if (fd >= 0) {
        saveOffset();
        ::close(fd);
        fd = -1;
        fdInode = 0;
    }
    draining = false;
    skipPartial = false;
}

void AuditManager::saveOffset()
{
    QMutexLocker lock(&tailMutex());
    auto it = tailStates().find(path);
    if (it != tailStates().end() && it->inode == fdInode)
        it->offset = pos;
}

void AuditManager::check_and_open()
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    if (::stat(native.constData(), &st) != 0) {
        const int e = errno;
        LOG_D("stat(%s) %d, %s\n", native.constData(), e, strerror(e));
        return; // the file already open, if any, is read on
    }
    const quint64 inode = st.st_ino;

    QMutexLocker lock(&tailMutex());
    auto &states = tailStates();
    auto it = states.find(path);
    if (it == states.end()) {
        // First sight of this log in the process: what it holds already is
        // history, reading starts at its end.
        TailState s;
        s.inode = inode;
        if (fd < 0) {
            fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                struct stat fst;
                if (::fstat(fd, &fst) == 0) {
                    s.inode = fst.st_ino;
                    s.offset = fst.st_size;
                    fdInode = fst.st_ino;
                }
                pos = s.offset;
                if (pos > 0) {
                    char last = '\n';
                    if (::pread(fd, &last, 1, pos - 1) == 1 && last != '\n')
                        skipPartial = true; // auditd is in the middle of a line
                }
            }
        }
        states.insert(path, s);
        return;
    }

    TailState &s = it.value();
    if (inode != s.inode) {
        if (fd >= 0 && fdInode == s.inode) {
            struct stat fst;
            if (::fstat(fd, &fst) == 0 && fst.st_size > pos) {
                // Replaced (rotated) while lines were still unread: finish
                // the old file before switching to the new one.
                draining = true;
                return;
            }
        }
        LOG_D("inode of audit.log is changed, from %lu to %lu\n", (unsigned long)s.inode,
              (unsigned long)inode);
        closeLog();
        s.inode = inode;
        s.offset = 0;
        pos = 0;
    }

    if (fd < 0) {
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return; // tried again at the next pass
        struct stat fst;
        if (::fstat(fd, &fst) != 0 || static_cast<quint64>(fst.st_ino) != tailStates()[path].inode) {
            // Replaced between stat and open: look again at the next pass.
            ::close(fd);
            fd = -1;
            return;
        }
        fdInode = fst.st_ino;
        pos = tailStates()[path].offset; // resume where the last reader stopped
        if (fst.st_size < pos) {
            LOG_D("audit.log is shorter than the read position %lld, reading it from its start\n",
                  (long long)pos);
            pos = 0;
        }
        return;
    }

    struct stat fst;
    if (::fstat(fd, &fst) == 0 && fst.st_size < pos) {
        // Truncated in place: everything in it now is new.
        LOG_D("audit.log is shorter than the read position %lld, reading it from its start\n",
              (long long)pos);
        pos = 0;
        skipPartial = false;
        tailStates()[path].offset = 0;
    }
}

qint64 AuditManager::readPass()
{
    moreToRead = false;
    heldBack = false;
    if (fd < 0)
        return 0;
    // A pass reads at most maxRead bytes, more only to finish a line that
    // is longer than that (up to a cap no audit line comes near).
    const qint64 lineCap = qMax<qint64>(maxRead, 256 * 1024);
    qint64 n = 0;
    qint64 want = maxRead;
    bool atEnd = false;
    for (;;) {
        if (buf.size() < want)
            buf.resize(static_cast<int>(want));
        ssize_t r;
        do {
            r = ::pread(fd, buf.data() + n, static_cast<size_t>(want - n), pos + n);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            const int e = errno;
            LOG_E("read(%s) %d, %s\n", QFile::encodeName(path).constData(), e, strerror(e));
            break;
        }
        n += r;
        atEnd = n < want; // a short read of a regular file ends at its end
        if (atEnd || memchr(buf.constData() + (want - r), '\n', static_cast<size_t>(r)) || want >= lineCap)
            break;
        want = qMin(lineCap, want + maxRead);
    }
    if (n == 0)
        return 0;

    const char *d = buf.constData();
    qint64 start = 0;
    if (skipPartial) {
        const void *nl = memchr(d, '\n', static_cast<size_t>(n));
        if (!nl) {
            if (atEnd)
                return 0;
            pos += n;
            saveOffset();
            return n;
        }
        start = static_cast<const char *>(nl) - d + 1;
        skipPartial = false;
    }

    const void *last = memrchr(d + start, '\n', static_cast<size_t>(n - start));
    qint64 end = last ? static_cast<const char *>(last) - d + 1 : start;
    if (end < n && draining && atEnd) {
        // The replaced file will not grow any more: its last line is whole.
        feed(d + start, n - start);
        feed("\n", 1);
        end = n;
    } else if (end == start && !atEnd) {
        // No line end within the cap: not an audit line, handed over as it is.
        feed(d + start, n - start);
        feed("\n", 1);
        end = n;
    } else if (end > start) {
        feed(d + start, end - start);
    }
    // A partial last line stays unread until it is complete.
    heldBack = end < n;
    moreToRead = !atEnd;
    pos += end;
    saveOffset();
    return end;
}

void AuditManager::feed(const char *data, qint64 size)
{
    if (parser && size > 0)
        auparse_feed(parser, data, static_cast<size_t>(size));
}

void AuditManager::do_run()
{
    check_and_open();
    qint64 n = readPass();
    if (n == 0 && draining) {
        // The old file is finished: switch to the new one at once.
        check_and_open();
        n = readPass();
    }
    if (n == 0) {
        waitFor(1000);
        // The log has been quiet for a while: hand over the events the
        // parser still holds, unless auditd is in the middle of a line that
        // may belong to the last of them. A line left unfinished for several
        // quiet passes (the writer stopped) no longer holds them back.
        heldIdlePasses = heldBack ? heldIdlePasses + 1 : 0;
        if (parser && (!heldBack || heldIdlePasses >= kMaxHeldIdlePasses)) {
            int rc = auparse_flush_feed(parser);
            if (rc != 0)
                LOG_E("auparse_flush_feed(%p) error[%d]\n", static_cast<void *>(parser), rc);
        }
    } else {
        heldIdlePasses = 0;
        // At the end of what is written: events that have waited long enough
        // for their last record come out; an event cut by the read limit
        // waits for the rest of it in the next pass.
        if (parser && !moreToRead && !heldBack)
            auparse_feed_age_events(parser);
    }
    dispatchEvents();
}

void AuditManager::dispatchEvents()
{
    if (events.isEmpty())
        return;
    QMap<EventKey, AuditEvent *> ready;
    ready.swap(events);
    lastEvent = nullptr;
    for (auto it = ready.cbegin(); it != ready.cend(); ++it) {
        if (FilterManager::filter(it.value()))
            emit event();
    }
    builder->keepMaps();
    qDeleteAll(ready);
}

void AuditManager::onAuparseEvent(auparse_state_t *au, auparse_cb_event_t kind, void *userData)
{
    if (!userData || kind != AUPARSE_CB_EVENT_READY)
        return;
    auto *self = static_cast<AuditManager *>(userData);
    RecordBuilder &rb = *self->builder;
    if (auparse_first_record(au) <= 0)
        return;
    do {
        EventKey key{0, 0, 0, QString()};
        if (const au_event_t *ts = auparse_get_timestamp(au)) {
            key.sec = ts->sec;
            key.milli = ts->milli;
            key.serial = ts->serial;
            if (ts->host)
                key.host = rb.names.get(ts->host);
        }
        // The record is filled in place, at the end of its event.
        AuditEvent *ev = self->eventFor(key);
        ev->records.append(AuditRecord());
        AuditRecord &r = ev->records.last();
        r.sec = key.sec;
        r.milli = key.milli;
        r.serial = key.serial;
        r.host = key.host;
        r.type = auparse_get_type(au);
        r.typeName = rb.typeName(au, r.type);
        const bool hasFields = auparse_first_field(au) > 0;
        r.text = fromAu(auparse_get_record_text(au));
        if (hasFields)
            rb.fillFields(au, r, ev, ev->records.size() - 1);
    } while (auparse_next_record(au) > 0);
}

AuditEvent *AuditManager::eventFor(const EventKey &key)
{
    // The whole identity (time, serial, node) names an event: two events
    // that share a serial stay apart.
    // The records of an event come one after the other.
    if (lastEvent && key.serial == lastKey.serial && key.sec == lastKey.sec && key.milli == lastKey.milli &&
        key.host == lastKey.host)
        return lastEvent;
    auto it = events.find(key);
    if (it == events.end())
        it = events.insert(key, new AuditEvent(key.serial));
    lastKey = key;
    lastEvent = it.value();
    return lastEvent;
}

void AuditManager::addRecord(const AuditRecord &record)
{
    eventFor(EventKey{record.serial, record.sec, record.milli, record.host})->append(record);
}
