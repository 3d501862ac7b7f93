#include "daemon/frame/auditparser.h"

#include "share/log.h"

#include <QByteArray>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace {

inline QString fromAu(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

bool isEvenHex(const char *s, size_t &len)
{
    len = 0;
    for (const char *p = s; *p; ++p, ++len) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return len > 0 && len % 2 == 0;
}

// Starts the interpreted part of an enriched record.
constexpr char kInterpSeparator = '\x1d';

int hexDigit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

} // namespace

bool AuditParser::interpretable(int fieldType, const char *value)
{
    if (!value)
        return false;
    size_t len = 0;
    switch (fieldType) {
    case AUPARSE_TYPE_PROCTITLE:
        // The command line as the kernel writes it: hex-encoded, or quoted
        // when it holds nothing to escape, or "(null)".
        return value[0] == '"' || strcmp(value, "(null)") == 0 || isEvenHex(value, len);
    case AUPARSE_TYPE_SOCKADDR: {
        // A struct sockaddr in hex. The decoder checks the length only for
        // some families and reads the others' fields unchecked.
        if (!isEvenHex(value, len) || len < 4)
            return false;
        const int family = hexDigit(value[0]) * 16 + hexDigit(value[1]) + (hexDigit(value[2]) * 16 + hexDigit(value[3])) * 256;
        return len / 2 >= sizeof(struct sockaddr) || family == AF_LOCAL || family == AF_INET ||
               family == AF_INET6 || family == AF_NETLINK;
    }
    default:
        return true;
    }
}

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
struct AuditParser::RecordBuilder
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

    void fillFields(AuditParser &owner, auparse_state_t *au, AuditRecord &r, AuditEvent *ev, int index);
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
void AuditParser::RecordBuilder::fillFields(AuditParser &owner, auparse_state_t *au, AuditRecord &r, AuditEvent *ev, int index)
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
        // A line libauparse could only half parse (no "name=value" where it
        // expects one) yields a field without a name or value; asking
        // anything more about it crashes inside the library.
        const char *name = auparse_get_field_name(au);
        const char *value = name ? auparse_get_field_str(au) : nullptr;
        if (!name || !value) {
            owner.noteSkippedField(r);
            continue;
        }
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
        v.value = text(value, last);
        const char *interp = value;
        if (interpretable(v.type, value))
            interp = auparse_interpret_field(au);
        else
            owner.noteUninterpreted(r, name);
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
    if (count == 0)
        return; // no field could be read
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

inline QString AuditParser::RecordBuilder::text(const char *s, CachedText *recent)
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

AuditParser::RecordBuilder::Layout &AuditParser::RecordBuilder::layoutFor(int type, int &slot)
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
bool AuditParser::RecordBuilder::fillMap(FieldMap &m, const Layout &l)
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
void AuditParser::RecordBuilder::keepMaps()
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


bool AuditParser::EventKey::operator<(const EventKey &o) const
{
    if (serial != o.serial)
        return serial < o.serial;
    if (sec != o.sec)
        return sec < o.sec;
    if (milli != o.milli)
        return milli < o.milli;
    return host < o.host;
}

AuditParser::AuditParser() : builder(new RecordBuilder)
{
    au = auparse_init(AUSOURCE_FEED, nullptr);
    if (au)
        auparse_add_callback(au, &AuditParser::onAuparseEvent, this, nullptr);
    else
        LOG_E("auparse_init error[%d]\n", errno);
}

AuditParser::~AuditParser()
{
    if (au)
        auparse_destroy(au);
    qDeleteAll(events);
}

bool AuditParser::looksLikeRecord(const char *line, qint64 len)
{
    const char *p = line;
    const char *const end = line + len;
    auto startsWith = [&](const char *word, qint64 n) { return end - p > n && memcmp(p, word, size_t(n)) == 0; };
    if (startsWith("node=", 5)) {
        p += 5;
        if (*p == ' ' || *p == kInterpSeparator)
            return false;
        while (p < end && *p != ' ')
            ++p;
        while (p < end && *p == ' ')
            ++p;
    }
    // libauparse cuts a record at the separator of its interpreted part
    // before it parses it: "type=" must be followed by a name before either.
    return startsWith("type=", 5) && p[5] != ' ' && p[5] != kInterpSeparator;
}

void AuditParser::feedWhole(const char *data, qint64 size)
{
    if (size > 0)
        auparse_feed(au, data, static_cast<size_t>(size));
}

// Whole lines only reach libauparse, and only those that start as auditd
// starts every record: a line without a single "name=value" after its time
// stamp leaves libauparse a record with no field, which it half builds and
// never frees.
void AuditParser::feedLines(const char *data, qint64 size)
{
    const char *p = data;
    const char *const end = data + size;
    const char *run = p; // the acceptable lines not yet fed
    while (p < end) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const char *lineEnd = nl ? nl : end;
        if (!looksLikeRecord(p, lineEnd - p)) {
            feedWhole(run, p - run);
            if (lineEnd > p && dropped++ == 0)
                LOG_E("审计日志 不是审计记录的行, 已丢弃(此后不再提示): %s\n",
                      qUtf8Printable(QString::fromUtf8(p, int(qMin<qint64>(lineEnd - p, 256)))));
            run = nl ? nl + 1 : end;
        }
        p = nl ? nl + 1 : end;
    }
    feedWhole(run, end - run);
}

void AuditParser::feed(const char *data, qint64 size)
{
    if (!au || size <= 0)
        return;
    const char *p = data;
    const char *const end = data + size;
    if (!carry.isEmpty()) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(size)));
        if (!nl) {
            if (carry.size() + size > kMaxLine) {
                LOG_E("审计日志 行过长(超过%lld字节), 已丢弃\n", (long long)kMaxLine);
                carry.clear();
            } else {
                carry.append(p, int(size));
            }
            return;
        }
        carry.append(p, int(nl + 1 - p));
        feedLines(carry.constData(), carry.size());
        carry.clear();
        p = nl + 1;
    }
    const char *last = p < end ? static_cast<const char *>(memrchr(p, '\n', size_t(end - p))) : nullptr;
    const char *whole = last ? last + 1 : p;
    feedLines(p, whole - p);
    if (whole < end) {
        if (end - whole > kMaxLine)
            LOG_E("审计日志 行过长(超过%lld字节), 已丢弃\n", (long long)kMaxLine);
        else
            carry = QByteArray(whole, int(end - whole)); // unfinished: waits for its end
    }
}

int AuditParser::flush()
{
    if (!au)
        return 0;
    if (!carry.isEmpty()) {
        // Nothing more will come for it: the line is as whole as it gets.
        carry.append('\n');
        feedLines(carry.constData(), carry.size());
        carry.clear();
    }
    return auparse_flush_feed(au);
}

void AuditParser::ageEvents()
{
    if (au)
        auparse_feed_age_events(au);
}

void AuditParser::dispatch(const std::function<void(AuditEvent *)> &offer)
{
    if (events.isEmpty())
        return;
    QMap<EventKey, AuditEvent *> ready;
    ready.swap(events);
    lastEvent = nullptr;
    for (auto it = ready.cbegin(); it != ready.cend(); ++it)
        offer(it.value());
    builder->keepMaps();
    qDeleteAll(ready);
}

void AuditParser::noteSkippedField(const AuditRecord &r)
{
    // Said for the first such field only: a damaged log would otherwise
    // flood the console.
    if (skipped++ == 0)
        LOG_E("审计日志 记录中有无法解析的字段, 已跳过(此后不再提示): %s\n", qUtf8Printable(r.text.left(256)));
}

void AuditParser::noteUninterpreted(const AuditRecord &r, const char *name)
{
    if (uninterpreted++ == 0)
        LOG_E("审计日志 字段(%s)的值无法解码, 按原值保留(此后不再提示): %s\n", name,
              qUtf8Printable(r.text.left(256)));
}

void AuditParser::onAuparseEvent(auparse_state_t *au, auparse_cb_event_t kind, void *userData)
{
    if (!userData || kind != AUPARSE_CB_EVENT_READY)
        return;
    static_cast<AuditParser *>(userData)->buildRecords(au);
}

void AuditParser::buildRecords(auparse_state_t *au)
{
    RecordBuilder &rb = *builder;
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
        AuditEvent *ev = eventFor(key);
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
            rb.fillFields(*this, au, r, ev, ev->records.size() - 1);
    } while (auparse_next_record(au) > 0);
}

AuditEvent *AuditParser::eventFor(const EventKey &key)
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

void AuditParser::addRecord(const AuditRecord &record)
{
    eventFor(EventKey{record.serial, record.sec, record.milli, record.host})->append(record);
}
