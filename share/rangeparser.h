#pragma once
// Address and port ranges as the white lists write them, read in one place
// with their bounds, so that the IP white list, the allowed-port list and the
// checks of a remotely sent list agree on what a line means.
//
// Pure functions: text in, values or a refusal out. Nothing here logs, reads
// a file or keeps state; the callers decide what to say about a refusal.
//
// Bounds kept here, whatever the line says:
//  - an address range names at most kMaxAddressRange addresses, its end is
//    not below its start and it does not end at 255.255.255.255, so walking
//    it can neither wrap nor run for millions of steps;
//  - a whole IP white list names at most kMaxWhiteListAddresses addresses
//    over all its lines, since every address becomes a rule of its own;
//  - a port is a number from 0 to 65535 and a port range runs upwards;
//    text that is not a port never stands for "every port".
#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <functional>

// Most addresses one address range may name.
constexpr quint32 kMaxAddressRange = 65536;
// Most addresses one whole IP white list may name, over all its lines.
constexpr quint32 kMaxWhiteListAddresses = 65536;

enum class RangeStatus {
    Ok,
    Malformed,   // not an address, not a number, missing or empty piece
    Reversed,    // the end lies below the start
    TooWide,     // an address range of more than kMaxAddressRange addresses
    EndsAtLast,  // an address range ending at 255.255.255.255
    OutOfBounds, // a port number above 65535
    OverListBound, // the line would take its list past kMaxWhiteListAddresses
};

// Short English text of a status, for log lines ("reversed range", ...).
const char *rangeStatusText(RangeStatus status);

// "0" (every address) or a dotted quad: four parts of one to three ASCII
// digits, each 0 to 255, leading zeros allowed ("010.1.1.1"); nothing
// around it. Empty text is not valid.
bool isValidIp(const QString &text);

// The number of a text that isValidIp accepts (first part most significant;
// leading zeros read as decimal; "0" is 0). False for any other text.
bool ipValue(const QString &text, quint32 *value);

// Dotted-quad text of a number, without leading zeros.
QString ipText(quint32 value);

// One address field of a white-list line: "a" or "a-b".
struct AddressField
{
    RangeStatus status = RangeStatus::Malformed;
    QString text;      // the field as given
    int pieces = 0;    // pieces of the text split at "-", empty ones counted
    QString firstText; // the first piece as written
    quint32 first = 0; // inclusive bounds (valid when ok())
    quint32 last = 0;

    bool ok() const { return status == RangeStatus::Ok; }
    // Number of addresses named; 0 unless ok().
    quint32 count() const { return ok() ? last - first + 1 : 0; }
    // The addresses named, ascending; a field whose two ends are equal (or
    // that has one piece) gives its first piece exactly as written. Empty
    // unless ok().
    QStringList addresses() const;
};

// Reads an address field. The text is split at every "-", empty pieces
// kept; only the first two pieces count. Both must pass isValidIp. The
// range is refused when reversed, wider than kMaxAddressRange or, unless
// both ends are equal, ending at 255.255.255.255.
AddressField parseAddressField(const QString &text);

// One port field of a white-list line, kept in the white list's own terms:
// from/to with "to == 0" meaning the single port "from", and 0/0 meaning
// every port.
struct PortField
{
    RangeStatus status = RangeStatus::Malformed;
    QString text;     // the field as given
    int pieces = 0;   // pieces of the text split at "-", empty ones counted
    quint16 from = 0; // valid when ok()
    quint16 to = 0;

    bool ok() const { return status == RangeStatus::Ok; }
    // "0", "0-0" or an empty field.
    bool everyPort() const { return ok() && from == 0 && to == 0; }
    // The inclusive range the field allows (0-65535 for every port).
    quint16 first() const { return everyPort() ? 0 : from; }
    quint16 lastPort() const { return everyPort() ? 65535 : (to == 0 ? from : to); }
};

// Reads a port field:
//   ""        every port          "22"      port 22
//   "0"       every port          "0-0"     every port
//   "22-0"    port 22             "0-100"   ports 0 to 100
//   "1000-2000"  ports 1000 to 2000
// Each piece is a decimal number as QString::toUInt reads it (blanks around
// it allowed), at most 65535; only the first two pieces count. A piece that
// is not a number (an empty one included, as in "22-" or "-22") makes the
// field Malformed, a number above 65535 OutOfBounds, an end below its start
// Reversed ("2000-1000").
PortField parsePortField(const QString &text);

// One line of the IP white-list text: "proto,address,port[,...]".
struct IpRuleLine
{
    RangeStatus status = RangeStatus::Malformed;
    // Why the line was refused when a range or a port is to blame (a log
    // line is worth writing); empty for text that is simply not a rule line
    // (too few fields, another protocol, no address).
    QString refusal;
    int fields = 0;  // fields of the line split at ",", empty ones counted
    QString proto;   // "tcp" or "udp"
    AddressField address;
    PortField port;

    bool ok() const { return status == RangeStatus::Ok; }
};

// Reads a white-list line. Fields are split at ",", empty ones kept; fields
// after the third are not read. The protocol must be exactly "tcp" or "udp"
// and nothing is trimmed: " tcp" or " 10.0.0.1" is not a rule line.
IpRuleLine parseIpRuleLine(const QString &line);

// A white-list line left out, and why.
struct SkippedLine
{
    int number = 0; // 1 for the first line of the text
    QString line;
    QString reason;
};

// The rule lines of one IP white-list text that make up the list, read in
// line order within kMaxWhiteListAddresses addresses over all of them. A
// line counts every address it names, also one that an earlier line named
// already ("0" counts one). The list is the lines up to the bound: the first
// line that would pass it and every rule line after it are left out, so the
// list kept is always the head of the list written.
struct IpWhiteListText
{
    QList<IpRuleLine> rules; // the lines kept, in order
    QStringList lines;       // their text
    quint32 addresses = 0;   // named by the lines kept
    int overBound = 0;       // rule lines left out because of the bound
    int firstOverBound = 0;  // number of the first of them; 0 when none
    // Every rule line left out with a reason worth a log line: a range or a
    // port out of bounds, or the bound of the list.
    QList<SkippedLine> skipped;
};

// Reads an IP white-list text: lines separated by "\n", empty ones and lines
// that are not rule lines passed over. acceptable (when given) may refuse
// further lines; they are passed over like unreadable ones and count nothing.
IpWhiteListText readIpWhiteList(const QString &text,
                                const std::function<bool(const IpRuleLine &)> &acceptable = {});

// One line of the allowed-port text: "port[-port],name[,...]".
struct PortListLine
{
    RangeStatus status = RangeStatus::Malformed;
    QString refusal; // as in IpRuleLine
    int fields = 0;
    quint16 first = 0; // inclusive range, valid when ok()
    quint16 last = 0;

    bool ok() const { return status == RangeStatus::Ok; }
};

// Reads an allowed-port line. It needs two fields, neither empty (the second
// is a name and is not read). The first is a port or two ports joined by
// "-" (further pieces are not read), each 0 to 65535, the first not above
// the second; "0" is port 0 here, not every port.
PortListLine parsePortListLine(const QString &line);
