// Request and answer layouts of the platform channel: worked examples byte
// by byte, the minimum lengths, and crafted lengths that must never be read
// past the payload.
#include <gtest/gtest.h>

#include "daemon/station/messagei.h"
#include "requestbytes.h"

using namespace reqbytes;

namespace {

// Lets expected bytes be written as hex text.
QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

} // namespace

// -1 marks types with no request form here, including answer types such as 0x53 and 0x81. Worked:
// a scan (0x52) needs 37 = 1 type byte + 32 id bytes + a 4-byte value. A recovery (0x82, 0x86)
// needs 77 = 1 + 32 request id + 8 timestamp + 4 address + 32 task id.
TEST(MessageI, MinimumSizes)
{
    const struct {
        quint8 type;
        int minimum;
    } table[] = {{0x52, 37}, {0x54, 38}, {0x56, 37}, {0x80, 57}, {0x84, 57}, {0x82, 77},
                 {0x86, 77}, {0x8a, 45}, {0x53, -1}, {0x00, -1}, {0xff, -1}, {0x81, -1}};
    for (const auto &row : table)
        EXPECT_EQ(messagei::minimumSize(row.type), row.minimum) << std::hex << int(row.type);
}

TEST(MessageI, AddressesTravelLittleEndianWithTheFirstNumberHighest)
{
    QByteArray b;
    le32(b, ip("192.168.1.10"));
    EXPECT_EQ(b, hex("0a01a8c0"));
    CutOffRequest r;
    ASSERT_TRUE(CutOffRequest::parse(cutOff(0x80, id32("t"), 0, ip("192.168.1.10"), 5, 0, 0), &r));
    EXPECT_EQ(r.address, 0xC0A8010Au);
}

// For a scan, the answer type is the request type + 1. Bytes 1..36 (id and value) are copied, byte
// 37 is 0xFF and four zero bytes pad it to 42. Bytes after the first 37 are dropped. The special
// request (0x56) gets the same first 38 bytes but no padding.
TEST(MessageI, FixedAnswersCopyIdAndValueAndSayFF)
{
    QByteArray scan;
    scan.append(char(0x52)).append(id32("a")).append(hex("01020304")).append("trailing");
    const QByteArray a = messagei::fixedAnswer(scan);
    ASSERT_EQ(a.size(), 42);
    EXPECT_EQ(quint8(a.at(0)), 0x53);
    EXPECT_EQ(a.mid(1, 36), scan.mid(1, 36));
    EXPECT_EQ(quint8(a.at(37)), 0xFF);
    EXPECT_EQ(a.mid(38), QByteArray(4, '\0'));

    QByteArray special = scan;
    special[0] = char(0x56);
    const QByteArray s = messagei::fixedAnswer(special);
    ASSERT_EQ(s.size(), 38);
    EXPECT_EQ(quint8(s.at(0)), 0x57);
    EXPECT_EQ(s.mid(1, 36), special.mid(1, 36));
    EXPECT_EQ(quint8(s.at(37)), 0xFF);

    // Version management: one unread byte, then the id and the value.
    QByteArray version;
    // Here the id starts at offset 2 of the request but at offset 1 of the answer, so the unread
    // byte is left out.
    version.append(char(0x54)).append('?').append(id32("v")).append(hex("0a0b0c0d"));
    const QByteArray v = messagei::fixedAnswer(version);
    ASSERT_EQ(v.size(), 42);
    EXPECT_EQ(quint8(v.at(0)), 0x55);
    EXPECT_EQ(v.mid(1, 32), id32("v"));
    EXPECT_EQ(v.mid(33, 4), hex("0a0b0c0d"));
    EXPECT_EQ(quint8(v.at(37)), 0xFF);
}

// The cut is exactly minimumSize: 37 bytes of scan are answered, 36 are not. 0x80 is not a fixed
// type, so even 60 bytes get no answer.
TEST(MessageI, ShortFixedRequestsGetNoAnswer)
{
    QByteArray scan(37, 'x');
    scan[0] = char(0x52);
    EXPECT_EQ(messagei::fixedAnswer(scan).size(), 42);
    EXPECT_TRUE(messagei::fixedAnswer(scan.left(36)).isEmpty());
    QByteArray version(38, 'x');
    version[0] = char(0x54);
    EXPECT_EQ(messagei::fixedAnswer(version).size(), 42);
    EXPECT_TRUE(messagei::fixedAnswer(version.left(37)).isEmpty());
    EXPECT_TRUE(messagei::fixedAnswer(QByteArray()).isEmpty());
    QByteArray other(60, 'x');
    other[0] = char(0x80);
    EXPECT_TRUE(messagei::fixedAnswer(other).isEmpty());
}

// The timestamp and minutes come back signed and unchanged (-1234567890123 and -5). 64 extra bytes
// after the fixed part do not stop the parse.
TEST(MessageI, CutOffRequestFields)
{
    const QByteArray task = id32("task-1");
    QByteArray payload = cutOff(0x84, task, -1234567890123LL, ip("10.0.0.9"), 4321, 1, -5);
    payload.append(QByteArray(64, 's'));
    CutOffRequest r;
    ASSERT_TRUE(CutOffRequest::parse(payload, &r));
    EXPECT_EQ(r.type, 0x84);
    EXPECT_FALSE(r.isSsh());
    EXPECT_EQ(r.taskId, task);
    EXPECT_EQ(r.timestamp, -1234567890123LL);
    EXPECT_EQ(r.address, ip("10.0.0.9"));
    EXPECT_EQ(r.pid, 4321);
    EXPECT_EQ(r.mode, 1);
    EXPECT_EQ(r.minutes, -5);

    // 57 bytes, the minimum for 0x84, parse; 56 do not.
    EXPECT_TRUE(CutOffRequest::parse(payload.left(57), &r));
    EXPECT_FALSE(CutOffRequest::parse(payload.left(56), &r));
    // 121 bytes pass the 77-byte minimum of 0x82, so this refusal comes from the type, not the
    // length.
    payload[0] = char(0x82);
    EXPECT_FALSE(CutOffRequest::parse(payload, &r));
}

// The 61 bytes are: type, 32 id, 2-byte status (Executed is 00 00), 4 address, 2 source port, 4
// destination, 8 session time and 8 answer time, all low byte first. Worked: port 0x1234 goes out
// as 34 12, and -2 as fe followed by seven ff.
TEST(MessageI, CutOffAnswerLayout)
{
    CutOffAnswer a;
    a.type = 0x81;
    a.taskId = id32("T");
    a.status = CutOffAnswer::Executed;
    a.address = ip("192.168.1.10");
    a.sourcePort = 0x1234;
    a.destination = ip("10.1.2.3");
    a.sessionTime = 0x0102030405060708LL;
    a.answerTime = -2;
    const QByteArray b = a.toBytes();
    ASSERT_EQ(b.size(), 61);
    EXPECT_EQ(quint8(b.at(0)), 0x81);
    EXPECT_EQ(b.mid(1, 32), id32("T"));
    EXPECT_EQ(b.mid(33, 2), hex("0000"));
    EXPECT_EQ(b.mid(35, 4), hex("0a01a8c0"));
    EXPECT_EQ(b.mid(39, 2), hex("3412"));
    EXPECT_EQ(b.mid(41, 4), hex("0302010a"));
    EXPECT_EQ(b.mid(45, 8), hex("0807060504030201"));
    EXPECT_EQ(b.mid(53, 8), hex("feffffffffffffff"));

    // Without a session: status 1, bytes 39..61 zero.
    CutOffAnswer none;
    // Only type, id and address are set; the status byte 01 comes from the default.
    none.type = 0x85;
    none.taskId = id32("N");
    none.address = 7;
    const QByteArray n = none.toBytes();
    EXPECT_EQ(n.mid(33, 2), hex("0100"));
    EXPECT_EQ(n.mid(39), QByteArray(22, '\0'));
}

// Request of 77 bytes: type, request id, timestamp, address, task id. Answer of 83 bytes: type,
// request id, task id, 2-byte status (UnknownTask is 02 00), address, host address, 8-byte
// duration.
TEST(MessageI, RecoveryRequestAndAnswer)
{
    QByteArray payload = recovery(0x86, id32("req"), 99, ip("1.2.3.4"), id32("task"));
    ASSERT_EQ(payload.size(), 77);
    RecoveryRequest r;
    ASSERT_TRUE(RecoveryRequest::parse(payload, &r));
    EXPECT_FALSE(r.isSsh());
    EXPECT_EQ(r.requestId, id32("req"));
    EXPECT_EQ(r.timestamp, 99);
    EXPECT_EQ(r.address, ip("1.2.3.4"));
    EXPECT_EQ(r.taskId, id32("task"));
    EXPECT_FALSE(RecoveryRequest::parse(payload.left(76), &r));

    RecoveryAnswer a;
    a.type = 0x83;
    a.requestId = r.requestId;
    a.taskId = r.taskId;
    a.status = RecoveryAnswer::UnknownTask;
    a.address = r.address;
    a.hostAddress = ip("127.0.0.1");
    a.duration = 5;
    const QByteArray b = a.toBytes();
    ASSERT_EQ(b.size(), 83);
    EXPECT_EQ(quint8(b.at(0)), 0x83);
    EXPECT_EQ(b.mid(1, 32), id32("req"));
    EXPECT_EQ(b.mid(33, 32), id32("task"));
    EXPECT_EQ(b.mid(65, 2), hex("0200"));
    EXPECT_EQ(b.mid(67, 4), hex("04030201"));
    EXPECT_EQ(b.mid(71, 4), hex("0100007f"));
    EXPECT_EQ(b.mid(75, 8), hex("0500000000000000"));
}

// Request of 45 bytes: type, 32 id, 8 timestamp, 4 address. The 38-byte answer carries type 0x8b
// and ends in byte 1, though only request id and address were set.
TEST(MessageI, NetworkCutOffRequestAndAnswer)
{
    const QByteArray payload = networkCutOff(id32("net"), 1700000000000000LL, ip("10.9.8.7"));
    ASSERT_EQ(payload.size(), 45);
    NetworkCutOffRequest r;
    ASSERT_TRUE(NetworkCutOffRequest::parse(payload, &r));
    EXPECT_EQ(r.timestamp, 1700000000000000LL);
    EXPECT_EQ(r.address, ip("10.9.8.7"));
    EXPECT_FALSE(NetworkCutOffRequest::parse(payload.left(44), &r));

    NetworkCutOffAnswer a;
    a.requestId = r.requestId;
    a.address = r.address;
    const QByteArray b = a.toBytes();
    ASSERT_EQ(b.size(), 38);
    EXPECT_EQ(quint8(b.at(0)), 0x8b);
    EXPECT_EQ(b.mid(1, 32), id32("net"));
    EXPECT_EQ(b.mid(33, 4), hex("0708090a"));
    EXPECT_EQ(b.at(37), 1);
}

// At least one data byte must come before the 64 signature bytes, so exactly 64 bytes is refused.
TEST(MessageI, SignatureIsTheLast64Bytes)
{
    QByteArray data, sig;
    EXPECT_FALSE(messagei::splitSignature(QByteArray(64, 'x'), &data, &sig));
    QByteArray payload = QByteArray("D") + QByteArray(64, 'S');
    ASSERT_TRUE(messagei::splitSignature(payload, &data, &sig));
    EXPECT_EQ(data, QByteArray("D"));
    EXPECT_EQ(sig, QByteArray(64, 'S'));
}

// The length field picks the parameter form. 0 means none, and a count takes that many bytes.
// 0xFFFFFFFF means the parameter runs to a NUL, which is dropped. A time stamp is checked only
// when needTs is set.
TEST(MessageI, BaselineRequestForms)
{
    const quint32 addr = ip("10.0.0.1");
    struct Row {
        const char *what;
        QByteArray payload;
        bool needTs;
        BaselineRequest::Parse result;
        QByteArray param;
        quint32 ts;
    };
    // Built with an explicit size, as a plain literal would end at its NUL.
    QByteArray nulEnded = baseline(addr, "job", 0xFFFFFFFFu, QByteArray("a b\0", 4), 77);
    // 0xFFFFFFFE must come out Short. An end reckoned as offset plus L could wrap around and look
    // in range.
    const Row rows[] = {
        {"no parameter", baseline(addr, "job", 0, "", 11), true, BaselineRequest::Parse::Ok, "", 11},
        {"five bytes", baseline(addr, "job", 5, "-x -y", 12), true, BaselineRequest::Parse::Ok, "-x -y", 12},
        {"NUL-ended", nulEnded, true, BaselineRequest::Parse::Ok, "a b", 77},
        {"NUL-ended, no end", baseline(addr, "job", 0xFFFFFFFFu, "abc", 0, false), false,
         BaselineRequest::Parse::NoParamEnd, "", 0},
        {"L past the end", baseline(addr, "job", 6, "abc", 0, false), false, BaselineRequest::Parse::Short, "", 0},
        {"L near 2^32", baseline(addr, "job", 0xFFFFFFFEu, "abc", 5), false, BaselineRequest::Parse::Short, "", 0},
        {"no time stamp needed", baseline(addr, "job", 3, "abc", 0, false), false, BaselineRequest::Parse::Ok,
         "abc", 0},
        {"time stamp missing", baseline(addr, "job", 3, "abc", 0, false), true,
         BaselineRequest::Parse::NoTimestamp, "", 0},
        {"time stamp cut", baseline(addr, "job", 3, "abc", 0, false) + "\x01\x02", true,
         BaselineRequest::Parse::NoTimestamp, "", 0},
        {"fixed part only", QByteArray(90, 'x'), false, BaselineRequest::Parse::Short, "", 0},
        {"empty", QByteArray(), false, BaselineRequest::Parse::Short, "", 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        BaselineRequest r;
        EXPECT_EQ(BaselineRequest::parse(row.payload, row.needTs, &r), row.result);
        // nameField has 50 bytes whatever the result, so a refusal can always copy it.
        EXPECT_EQ(r.nameField.size(), 50);
        if (row.result != BaselineRequest::Parse::Ok)
            continue;
        EXPECT_EQ(r.address, addr);
        EXPECT_EQ(r.name, QStringLiteral("job"));
        EXPECT_EQ(r.parameter, row.param);
        if (row.needTs) {
            EXPECT_TRUE(r.hasTimestamp);
            EXPECT_EQ(r.timestampSec, row.ts);
            quint32 ts = 0;
            // The separate timestamp reader must agree with the full parse.
            EXPECT_TRUE(BaselineRequest::timestamp(row.payload, &ts));
            EXPECT_EQ(ts, row.ts);
        }
    }
}

TEST(MessageI, BaselineNameIsReadOnlyWithinItsField)
{
    // A name that fills all 50 bytes is read whole, without a NUL, and the ZZZZ after it is not
    // taken in.
    const QByteArray full(50, 'n');
    BaselineRequest r;
    ASSERT_EQ(BaselineRequest::parse(baseline(1, full, 0, "", 0) + "ZZZZ", false, &r), BaselineRequest::Parse::Ok);
    EXPECT_EQ(r.name, QString::fromLatin1(full));
    // A short payload still gives the name bytes that are there, zero-padded.
    const QByteArray shortOne = QByteArray(37, 'u') + "abc";
    BaselineRequest::parse(shortOne, false, &r);
    EXPECT_EQ(r.nameField, QByteArray("abc").leftJustified(50, '\0'));
}

// Layout: 0x12, status byte, 50-byte name, 4-byte length low byte first, then the result.
// "<r>é</r>" is 9 bytes in UTF-8, as é takes two, so the length reads 09 00 00 00.
TEST(MessageI, BaselineAnswers)
{
    BaselineAnswer done;
    done.status = BaselineAnswer::statusByte(0);
    done.nameField = "job";
    done.result = QStringLiteral("<r>é</r>").toUtf8();
    const QByteArray d = done.toBytes();
    ASSERT_EQ(d.size(), 56 + 9);
    EXPECT_EQ(quint8(d.at(0)), 0x12);
    EXPECT_EQ(quint8(d.at(1)), 0x00);
    EXPECT_EQ(d.mid(2, 50), QByteArray("job").leftJustified(50, '\0'));
    EXPECT_EQ(d.mid(52, 4), hex("09000000"));
    EXPECT_EQ(d.mid(56), done.result);

    const struct {
        int status;
        quint8 byte;
    } statuses[] = {{-1, 0xFF}, {-2, 0xFE}, {-3, 0xFD}};
    for (const auto &s : statuses) {
        BaselineAnswer a;
        a.status = BaselineAnswer::statusByte(s.status);
        a.nameField = "job";
        a.result = "ignored";
        const QByteArray b = a.toBytes();
        ASSERT_EQ(b.size(), 56);
        EXPECT_EQ(quint8(b.at(1)), s.byte);
        EXPECT_EQ(b.mid(52, 4), QByteArray(4, '\0'));
    }

    // A name longer than its field leaves the field all zero.
    BaselineAnswer longName;
    // A 51-byte name is not cut to 50; the whole field is zeroed instead.
    longName.status = 0;
    longName.nameField = QByteArray(51, 'n');
    EXPECT_EQ(longName.toBytes().mid(2, 50), QByteArray(50, '\0'));

    // A refusal copies the request's 50 name bytes as they stand.
    const QByteArray raw = QByteArray("nm\0after", 8).leftJustified(50, 'q');
    BaselineRequest r;
    BaselineRequest::parse(baseline(1, raw, 0, "", 0), false, &r);
    // No status is set, yet byte 1 is 0xFD, the same byte as statusByte(-3). The name bytes, NUL
    // and all, are copied unchanged.
    BaselineAnswer refusal;
    refusal.nameField = r.nameField;
    const QByteArray f = refusal.toBytes();
    ASSERT_EQ(f.size(), 56);
    EXPECT_EQ(quint8(f.at(1)), 0xFD);
    EXPECT_EQ(f.mid(2, 50), raw);
}

// readU32 reads low byte first. From offset 1 it would need bytes 1..4 of a 4-byte array, so it
// fails. Negative and very large offsets fail as well. readI64 needs 8 bytes, and a write that
// does not fit leaves the buffer as it was.
TEST(MessageI, BoundedReadsNeverLeaveTheArray)
{
    const QByteArray b = hex("01020304");
    quint32 v = 0;
    EXPECT_TRUE(messagei::readU32(b, 0, &v));
    EXPECT_EQ(v, 0x04030201u);
    EXPECT_FALSE(messagei::readU32(b, 1, &v));
    EXPECT_FALSE(messagei::readU32(b, -1, &v));
    EXPECT_FALSE(messagei::readU32(b, qint64(1) << 62, &v));
    qint64 w = 0;
    EXPECT_FALSE(messagei::readI64(b, 0, &w));
    QByteArray out(4, '\0');
    EXPECT_FALSE(messagei::writeI64(out, 0, 1));
    EXPECT_EQ(out, QByteArray(4, '\0'));
}
