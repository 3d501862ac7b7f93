/*
 * Reads the address and port fields of the white lists into numbers and checks their bounds.
 * ipValue turns a dotted quad into a 32-bit value, and parseAddressField uses it for both ends of
 * a range. readPort serves both parsePortField and parsePortListLine. parseIpRuleLine combines an
 * address field and a port field and builds its refusal text through describeField and
 * rangeStatusText. readIpWhiteList runs that parser over each line and keeps a running address
 * total against kMaxWhiteListAddresses.
 */
#include "share/rangeparser.h"

namespace {

const quint32 kLastAddress = 0xFFFFFFFFu;

// A port piece: a decimal number as QString::toUInt reads it, at most 65535.
RangeStatus readPort(const QString &piece, quint16 *port)
{
    bool ok = false;
    const uint v = piece.toUInt(&ok, 10);
    // A piece that toUInt cannot read fails here and counts as Malformed, not OutOfBounds; this
    // includes an empty piece and one too large for uint. Only a readable value above 65535, such
    // as "70000", is OutOfBounds.
    if (!ok)
        return RangeStatus::Malformed;
    if (v > 65535u)
        return RangeStatus::OutOfBounds;
    *port = static_cast<quint16>(v);
    return RangeStatus::Ok;
}

QString describeField(const char *what, const QString &text, RangeStatus status)
{
    // Gives, for example, "port field '70000': port above 65535".
    return QStringLiteral("%1 '%2': %3").arg(QLatin1String(what), text, QLatin1String(rangeStatusText(status)));
}

} // namespace

const char *rangeStatusText(RangeStatus status)
{
    switch (status) {
    case RangeStatus::Ok:
        return "ok";
    case RangeStatus::Malformed:
        return "not readable";
    case RangeStatus::Reversed:
        return "end below start";
    case RangeStatus::TooWide:
        return "more than 65536 addresses";
    case RangeStatus::EndsAtLast:
        return "range ends at 255.255.255.255";
    case RangeStatus::OutOfBounds:
        return "port above 65535";
    case RangeStatus::OverListBound:
        return "the white list would name more than 65536 addresses";
    }
    // Reached only by a value outside the listed enumerators, since each listed one returns inside
    // the switch.
    return "unknown";
}

bool ipValue(const QString &text, quint32 *value)
{
    // "0" is handled before the length check, which it would fail.
    if (text == QLatin1String("0")) {
        *value = 0;
        return true;
    }
    const int n = text.size();
    if (n < 7 || n > 15)
        return false;
    quint32 result = 0;
    int parts = 0;
    int digits = 0;
    uint part = 0;
    for (int i = 0; i <= n; ++i) {
        if (i == n || text.at(i) == QLatin1Char('.')) {
            // An empty part, from a leading, trailing or doubled dot, refuses the text, as does a
            // part above 255.
            if (digits == 0 || part > 255)
                return false;
            result = (result << 8) | part;
            ++parts;
            if (parts > 4)
                return false;
            digits = 0;
            part = 0;
            continue;
        }
        const ushort c = text.at(i).unicode();
        // Only ASCII digits count, and a fourth digit in one part refuses the text even when its
        // value is small, as in "0001".
        if (c < '0' || c > '9' || ++digits > 3)
            return false;
        part = part * 10 + (c - '0');
    }
    // Catches text of fewer parts that still has a valid length, such as "10.10.10".
    if (parts != 4)
        return false;
    *value = result;
    return true;
}

bool isValidIp(const QString &text)
{
    quint32 v;
    return ipValue(text, &v);
}

QString ipText(quint32 value)
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(value >> 24)
        .arg((value >> 16) & 0xFF)
        .arg((value >> 8) & 0xFF)
        .arg(value & 0xFF);
}

QStringList AddressField::addresses() const
{
    QStringList out;
    if (!ok())
        return out;
    if (first == last) {
        out.append(firstText);
        return out;
    }
    // The bounds are checked: last - first < kMaxAddressRange and last is
    // below the largest value, so the walk ends without wrapping.
    out.reserve(static_cast<int>(last - first + 1));
    for (quint64 v = first; v <= last; ++v)
        out.append(ipText(static_cast<quint32>(v)));
    return out;
}

AddressField parseAddressField(const QString &text)
{
    AddressField f;
    f.text = text;
    // split always returns at least one piece, so at(0) exists even for empty text; that text then
    // fails ipValue and stays Malformed.
    const QStringList pieces = text.split(QLatin1Char('-'), Qt::KeepEmptyParts);
    f.pieces = pieces.size();
    f.firstText = pieces.at(0);
    if (!ipValue(pieces.at(0), &f.first))
        return f;
    if (pieces.size() == 1) {
        f.last = f.first;
        f.status = RangeStatus::Ok;
        return f;
    }
    // Pieces after the second, as in "a-b-c", are never read.
    if (!ipValue(pieces.at(1), &f.last))
        return f;
    if (f.first > f.last)
        f.status = RangeStatus::Reversed;
    else if (f.first == f.last)
        f.status = RangeStatus::Ok;
    else if (f.last == kLastAddress)
        f.status = RangeStatus::EndsAtLast;
    else if (f.last - f.first >= kMaxAddressRange)
        f.status = RangeStatus::TooWide;
    else
        f.status = RangeStatus::Ok;
    return f;
}

PortField parsePortField(const QString &text)
{
    PortField f;
    f.text = text;
    if (text.isEmpty()) {
        f.pieces = 1;
        f.status = RangeStatus::Ok; // every port
        return f;
    }
    const QStringList pieces = text.split(QLatin1Char('-'), Qt::KeepEmptyParts);
    f.pieces = pieces.size();
    RangeStatus s = readPort(pieces.at(0), &f.from);
    if (s != RangeStatus::Ok) {
        f.status = s;
        // from and to are zeroed on every refusal, so a refused field never carries a half-read
        // range.
        f.from = 0;
        return f;
    }
    // A single piece leaves to at 0, which is the single-port form; "1-2-3" reads as ports 1 to 2.
    if (pieces.size() >= 2) {
        s = readPort(pieces.at(1), &f.to);
        if (s != RangeStatus::Ok) {
            f.status = s;
            f.from = f.to = 0;
            return f;
        }
        // An end of 0 means "no end": "22-0" is port 22, "0-0" every port.
        if (f.to != 0 && f.to < f.from) {
            f.status = RangeStatus::Reversed;
            f.from = f.to = 0;
            return f;
        }
    }
    f.status = RangeStatus::Ok;
    return f;
}

IpRuleLine parseIpRuleLine(const QString &line)
{
    IpRuleLine r;
    const QStringList fields = line.split(QLatin1Char(','), Qt::KeepEmptyParts);
    r.fields = fields.size();
    // Too few fields or another protocol leaves the line Malformed, with no refusal and an empty
    // proto.
    if (fields.size() < 3)
        return r;
    if (fields.at(0) != QLatin1String("tcp") && fields.at(0) != QLatin1String("udp"))
        return r;
    r.proto = fields.at(0);
    // Both fields are read before either is judged, and the port is judged first: "tcp,x,70000" is
    // reported for its port.
    r.port = parsePortField(fields.at(2));
    r.address = parseAddressField(fields.at(1));
    if (!r.port.ok()) {
        r.status = r.port.status;
        r.refusal = describeField("port field", r.port.text, r.port.status);
        return r;
    }
    if (!r.address.ok()) {
        r.status = r.address.status;
        // An address that is not one is not worth a line; a range out of
        // bounds is, since somebody meant it.
        if (r.address.status != RangeStatus::Malformed)
            r.refusal = describeField("address range", r.address.text, r.address.status);
        return r;
    }
    r.status = RangeStatus::Ok;
    return r;
}

IpWhiteListText readIpWhiteList(const QString &text, const std::function<bool(const IpRuleLine &)> &acceptable)
{
    IpWhiteListText list;
    // Empty lines are numbered as well, so the numbers in SkippedLine match the text.
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    bool full = false;
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        if (line.isEmpty())
            continue;
        const IpRuleLine rule = parseIpRuleLine(line);
        if (!rule.ok()) {
            if (!rule.refusal.isEmpty())
                list.skipped.append({i + 1, line, rule.refusal});
            continue;
        }
        // A line refused here never reaches the bound test, so it adds nothing to addresses or to
        // overBound.
        if (acceptable && !acceptable(rule))
            continue;
        const quint32 count = rule.address.count();
        // The subtraction cannot wrap, because addresses never passes the bound. Example: with
        // 65000 addresses kept, a line naming 600 is over (600 > 536). From then on full refuses
        // every later rule line, even one naming a single address.
        if (full || count > kMaxWhiteListAddresses - list.addresses) {
            full = true;
            if (list.overBound++ == 0)
                list.firstOverBound = i + 1;
            list.skipped.append(
                {i + 1, line,
                 QStringLiteral("%1 addresses, %2 named by the lines before it: %3")
                     .arg(count)
                     .arg(list.addresses)
                     .arg(QLatin1String(rangeStatusText(RangeStatus::OverListBound)))});
            continue;
        }
        list.addresses += count;
        list.rules.append(rule);
        list.lines.append(line);
    }
    return list;
}

PortListLine parsePortListLine(const QString &line)
{
    PortListLine r;
    const QStringList fields = line.split(QLatin1Char(','), Qt::KeepEmptyParts);
    r.fields = fields.size();
    // A missing or empty port field or name field leaves the line Malformed, without a refusal.
    if (fields.size() < 2 || fields.at(0).isEmpty() || fields.at(1).isEmpty())
        return r;
    const QString &ports = fields.at(0);
    RangeStatus s;
    if (ports.contains(QLatin1Char('-'))) {
        // The text contains "-", so at(1) exists. "-22" or "22-" gives an empty piece and
        // therefore Malformed.
        const QStringList pieces = ports.split(QLatin1Char('-'), Qt::KeepEmptyParts);
        s = readPort(pieces.at(0), &r.first);
        if (s == RangeStatus::Ok)
            s = readPort(pieces.at(1), &r.last);
        if (s == RangeStatus::Ok && r.first > r.last)
            s = RangeStatus::Reversed;
    } else {
        s = readPort(ports, &r.first);
        r.last = r.first;
    }
    r.status = s;
    if (s != RangeStatus::Ok) {
        // Unlike the white list, every refused port field here gets a refusal, Malformed included.
        r.first = r.last = 0;
        r.refusal = describeField("port field", ports, s);
    }
    return r;
}
