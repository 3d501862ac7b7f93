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

// Texts that repeat from record to record (field names, type names, short
// values) are converted once and shared: a small direct-mapped cache, a slot
// is simply replaced on a miss.
struct AuditManager::Interner
{
    static constexpr size_t kSlots = 2048; // power of two
    static constexpr size_t kMaxLen = 23;

    struct Slot
    {
        unsigned char len = 0xff; // 0xff: empty
        char key[kMaxLen];
        QString text;
    };

    QString get(const char *s, size_t len)
    {
        if (len > kMaxLen)
            return QString::fromUtf8(s, int(len));
        quint32 h = 2166136261u; // FNV-1a
        for (size_t i = 0; i < len; ++i)
            h = (h ^ static_cast<unsigned char>(s[i])) * 16777619u;
        Slot &slot = table[h & (kSlots - 1)];
        if (slot.len == len && memcmp(slot.key, s, len) == 0)
            return slot.text;
        slot.len = static_cast<unsigned char>(len);
        memcpy(slot.key, s, len);
        slot.text = QString::fromUtf8(s, int(len));
        return slot.text;
    }

    Slot table[kSlots];
};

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
      names(new Interner),
      values(new Interner)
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
    maxRead = bytes > 0 ? bytes : kDefaultMaxReadPerPass;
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
        // parser still holds, unless auditd is in the middle of a line.
        if (parser && !heldBack) {
            int rc = auparse_flush_feed(parser);
            if (rc != 0)
                LOG_E("auparse_flush_feed(%p) error[%d]\n", static_cast<void *>(parser), rc);
        }
    } else if (parser && !moreToRead && !heldBack) {
        // At the end of what is written: events that have waited long enough
        // for their last record come out; an event cut by the read limit
        // waits for the rest of it in the next pass.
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
    for (auto it = ready.cbegin(); it != ready.cend(); ++it) {
        AuditEvent *ev = it.value();
        if (FilterManager::filter(ev))
            emit event();
        delete ev;
    }
}

void AuditManager::onAuparseEvent(auparse_state_t *au, auparse_cb_event_t kind, void *userData)
{
    if (!userData || kind != AUPARSE_CB_EVENT_READY)
        return;
    auto *self = static_cast<AuditManager *>(userData);
    if (auparse_first_record(au) <= 0)
        return;
    do {
        EventKey key{0, 0, 0, QString()};
        if (const au_event_t *ts = auparse_get_timestamp(au)) {
            key.sec = ts->sec;
            key.milli = ts->milli;
            key.serial = ts->serial;
            if (ts->host)
                key.host = QString::fromUtf8(ts->host);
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
        r.typeName = self->internName(auparse_get_type_name(au));
        auparse_first_field(au);
        r.text = fromAu(auparse_get_record_text(au));
        do {
            // Filled in place; a repeated name: the later field wins.
            const QString name = self->internName(auparse_get_field_name(au));
            AuditField &f = r.fields[name];
            f.type = auparse_get_field_type(au);
            f.name = name;
            const char *value = auparse_get_field_str(au);
            f.value = self->internValue(value);
            const char *interp = auparse_interpret_field(au);
            // Most interpretations repeat the value: share the text then.
            f.interp = (interp && value && strcmp(interp, value) == 0) ? f.value : self->internValue(interp);
        } while (auparse_next_field(au) > 0);
    } while (auparse_next_record(au) > 0);
}

QString AuditManager::internName(const char *s)
{
    return s ? names->get(s, strlen(s)) : QString();
}

QString AuditManager::internValue(const char *s)
{
    // Short values (ids, flags, results, modes) repeat all the time.
    return s ? values->get(s, strlen(s)) : QString();
}

AuditEvent *AuditManager::eventFor(const EventKey &key)
{
    // The whole identity (time, serial, node) names an event: two events
    // that share a serial stay apart.
    auto it = events.find(key);
    if (it == events.end())
        it = events.insert(key, new AuditEvent(key.serial));
    return it.value();
}

void AuditManager::addRecord(const AuditRecord &record)
{
    eventFor(EventKey{record.serial, record.sec, record.milli, record.host})->append(record);
}
