// Frames and payload layouts of the monitoring-device link, byte for byte,
// and the reader that cuts the received stream into frames.
#include <gtest/gtest.h>

#include <QList>
#include <QtEndian>
#include <cstring>
#include <memory>

#include "daemon/factory/framereader.h"
#include "daemon/factory/messageii.h"

namespace {

// Turns hex text into raw bytes, so expected frames can be written the way they look on the wire.
QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

// A frame written field by field, independently of the writer under test.
QByteArray frame(quint8 type, quint16 code, const QByteArray &payload, int crc = -1, quint8 tail = 0xAA)
{
    // Byte layout: 0x55, the type byte, the code as two bytes, the payload length as four bytes
    // (both most significant byte first), the payload, one checksum byte, then the tail. That is
    // ten bytes plus the payload, so frame(2, 1, "first") is 15 bytes. A crc of -1 means the real
    // sum is used, and any other value lets a test write a wrong checksum.
    QByteArray f;
    f.append(char(0x55)).append(char(type));
    f.append(char(code >> 8)).append(char(code & 0xff));
    const quint32 n = quint32(payload.size());
    f.append(char(n >> 24)).append(char(n >> 16)).append(char(n >> 8)).append(char(n));
    f.append(payload);
    // The sum wraps at 8 bits: "abc" is 0x61 + 0x62 + 0x63 = 0x126, which is written as 0x26.
    quint8 sum = 0;
    for (char c : payload)
        sum = quint8(sum + quint8(c));
    f.append(char(crc < 0 ? sum : crc)).append(char(tail));
    return f;
}

// Takes ownership of whatever the parser returns. A result of another class is deleted, so the
// returned pointer is empty both when parsing fails and when the frame maps to the wrong class.
template <typename T>
std::unique_ptr<T> parse(const QByteArray &bytes)
{
    Message *m = Message::fromByteArray(bytes);
    T *t = dynamic_cast<T *>(m);
    if (!t)
        delete m;
    return std::unique_ptr<T>(t);
}

// Gives n copies of byte c.
QByteArray run(char c, int n) { return QByteArray(n, c); }

} // namespace

// ---- Frame -------------------------------------------------------------------

TEST(DeviceFrame, WriterLaysOutHeadPayloadChecksumAndTail)
{
    // An empty payload still gives the full ten bytes: length 0, checksum 0x00 and the 0xAA tail.
    Message empty(2);
    EXPECT_EQ(empty.toByteArray(), hex("550200000000000000AA"));

    Message m(7);
    m.code = 0x0102;
    m.data = run('x', 101);
    const QByteArray f = m.toByteArray();
    // 8 head bytes, 101 payload bytes, then checksum and tail make 111. The length field shows 101
    // as 0x65.
    ASSERT_EQ(f.size(), 111);
    EXPECT_EQ(f.left(8), hex("5507010200000065"));
    EXPECT_EQ(f.mid(8, 101), run('x', 101));
    // The checksum byte sits at 8 + 101 = 109, right after the payload, and the tail at 110.
    EXPECT_EQ(quint8(f.at(109)), Message::calc_crc(run('x', 101)));
    EXPECT_EQ(quint8(f.at(110)), 0xAA);
    // Writing also stores the payload size back into the length member.
    EXPECT_EQ(m.length, 101u);

    // With no type given, a report is written as type 1 with code 0. The split hex literal reads
    // 616263 for "abc", then checksum 26 and tail AA.
    ReportDataMessage report;
    report.data = "abc";
    EXPECT_EQ(report.toByteArray(), hex("55010000000000036162632" "6AA"));
    report.data.clear();
    EXPECT_EQ(report.toByteArray(), hex("550100000000000000AA"));
}

TEST(DeviceFrame, ChecksumIsAnEightBitSumOfThePayload)
{
    // Worked sums: 32 × 0x41 = 0x820 becomes 0x20, 256 × 0x01 = 0x100 becomes 0x00, and 0xFF +
    // 0x02 = 0x101 becomes 0x01.
    struct Case {
        QByteArray bytes;
        quint8 sum;
    } cases[] = {
        {run('A', 32), 0x20}, {"abc", 0x26}, {run('\x01', 256), 0x00}, {QByteArray(), 0x00}, {hex("FF02"), 0x01},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Message::calc_crc(c.bytes), c.sum) << c.bytes.toHex().constData();

    // The writer does not set crc: a new message passes only once it is set.
    Message m(1);
    m.data = "abc";
    m.toByteArray();
    // check_crc compares the stored crc member with the sum of data. The writer puts the sum into
    // the bytes it returns but leaves the member as it was.
    EXPECT_FALSE(m.check_crc());
    m.crc = Message::calc_crc(m.data);
    EXPECT_TRUE(m.check_crc());
    Message zero(1);
    // 0xFF + 0x01 wraps to 0x00, which equals the crc a fresh message holds, so this passes
    // without crc being set.
    zero.data = hex("FF01");
    EXPECT_TRUE(zero.check_crc());
}

TEST(DeviceFrame, ParsesTheGetConfigExample)
{
    // Head 55 02 0001 00000010 gives type 2, code 1 and length 16. Then come 16 zero payload
    // bytes, checksum 00 and tail AA, 26 bytes in all.
    const QByteArray bytes = hex("5502000100000010") + QByteArray(16, '\0') + hex("00AA");
    ASSERT_EQ(bytes.size(), 26);
    auto m = parse<GetConfigMessage>(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->head, 0x55);
    EXPECT_EQ(m->type, 2);
    EXPECT_EQ(m->code, 1);
    EXPECT_EQ(m->length, 16u);
    EXPECT_EQ(m->data, QByteArray(16, '\0'));
    // A get-config request is its whole payload, and raw keeps the full frame as received.
    EXPECT_EQ(m->request, QByteArray(16, '\0'));
    EXPECT_EQ(m->raw, bytes);
    EXPECT_TRUE(m->check_crc());
}

TEST(DeviceFrame, TypesOutsideOneToEightAndShortFramesParseToNull)
{
    // Types 0, 9 and 255 lie outside 1 to 8 and give no message.
    EXPECT_EQ(Message::fromByteArray(frame(0, 0, "x")), nullptr);
    EXPECT_EQ(Message::fromByteArray(frame(9, 0, "x")), nullptr);
    EXPECT_EQ(Message::fromByteArray(frame(255, 0, "x")), nullptr);
    // Too short for the head, or for the payload and checksum it announces.
    const QByteArray whole = frame(2, 0, "abcd");
    // frame(2, 0, "abcd") is 14 bytes. Each prefix of 0 to 12 bytes lacks at least the checksum
    // and is refused.
    for (int n = 0; n < whole.size() - 1; ++n)
        EXPECT_EQ(Message::fromByteArray(whole.left(n)), nullptr) << n;
    // The tail is never read: payload and checksum are enough.
    auto m = parse<GetConfigMessage>(whole.left(whole.size() - 1));
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->check_crc());
    // A length field near 2^32 is refused without reading or allocating.
    EXPECT_EQ(Message::fromByteArray(hex("55010000FFFFFFFF00AA")), nullptr);
}

TEST(DeviceFrame, EveryTypeGetsItsClass)
{
    // Every type from 1 to 8 gets a 120-byte payload, enough to fill every field of the signed
    // layouts.
    for (int t = 1; t <= 8; ++t) {
        std::unique_ptr<Message> m(Message::fromByteArray(frame(quint8(t), 0, run('\x11', 120))));
        ASSERT_TRUE(m) << t;
        EXPECT_EQ(m->type, t);
        bool right = false;
        switch (t) {
        case 1: right = dynamic_cast<ReportDataMessage *>(m.get()); break;
        case 2: right = dynamic_cast<GetConfigMessage *>(m.get()); break;
        case 3: right = dynamic_cast<SetConfigMessage *>(m.get()); break;
        case 4: right = dynamic_cast<CheckBaselineMessage *>(m.get()); break;
        case 5: right = dynamic_cast<CutoffMessage *>(m.get()); break;
        case 6: right = dynamic_cast<ScanLeakMessage *>(m.get()); break;
        case 7: right = dynamic_cast<ManageVersionMessage *>(m.get()); break;
        case 8: right = dynamic_cast<SpecialDataUpdateMessage *>(m.get()); break;
        }
        EXPECT_TRUE(right) << t;
    }
}

TEST(DeviceFrame, AnswersKeepHeadAndTypeAndEndWithTheTail)
{
    // A wrong tail parses like any other frame; the answer carries 0xAA.
    const QByteArray bytes = frame(1, 0, "record", -1, 0x00);
    auto m = parse<ReportDataMessage>(bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->tail, 0xAA);
    EXPECT_EQ(m->toByteArray(), frame(1, 0, "record"));

    // A report with a right checksum and tail comes back byte for byte.
    const QByteArray good = frame(1, 0, "<4> 2024-01-01 00:00:00 host SVR 5 26 lo down");
    auto again = parse<ReportDataMessage>(good);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->toByteArray(), good);

    // A wrong checksum still gives the typed message; check_crc tells.
    auto bad = parse<ScanLeakMessage>(frame(6, 0, run('\x01', 86), 0x00));
    ASSERT_TRUE(bad);
    EXPECT_FALSE(bad->check_crc());
}

// ---- Payload layouts ------------------------------------------------------------

TEST(DevicePayload, SetConfigExample)
{
    // Set-config payload: a 16-byte request id, variable content, a 4-byte timestamp, a 2-byte
    // signLength and a 64-byte signature. Here that is 16 + 15 + 4 + 2 + 64 = 101 bytes. Content
    // is what lies between the id and the last 70 bytes.
    QByteArray p = run('\x01', 16);
    p += "/usr/local/bin/";
    p += hex("668821EC");
    p += hex("0040");
    QByteArray sig;
    for (int i = 0; i < 64; ++i)
        sig.append(char(0x80 + i));
    p += sig;
    ASSERT_EQ(p.size(), 101);
    auto m = parse<SetConfigMessage>(frame(3, 3, p));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->requestId, run('\x01', 16));
    EXPECT_EQ(m->content, QByteArray("/usr/local/bin/"));
    EXPECT_EQ(m->timestamp, 0x668821ECu);
    EXPECT_EQ(m->signLength, 64);
    EXPECT_EQ(m->signature, sig);
    // The payload of an answer is the request id followed by the response, and the response is
    // still empty here.
    EXPECT_EQ(m->payload(), run('\x01', 16));
    m->code = 0;
    EXPECT_EQ(m->toByteArray(), frame(3, 0, run('\x01', 16)));
}

TEST(DevicePayload, IntegersAreBigEndian)
{
    // 0x0000012C is 300.
    EXPECT_EQ(messagelayout::readU32(hex("0000012C"), 0), 300u);
    EXPECT_EQ(messagelayout::readU16(hex("0040"), 0), 64);
    // Missing bytes read as 0, then the value is taken big-endian.
    EXPECT_EQ(messagelayout::readU32(hex("01"), 0), 0x01000000u);
    // A cut that starts before the payload keeps only the part inside it.
    EXPECT_EQ(messagelayout::readU32(hex("0102"), -2), 0x01020000u);
    // A range past the end is clipped, so offsets 2 to 7 keep only 03.
    EXPECT_EQ(messagelayout::cut(hex("010203"), 2, 5), hex("03"));
    // A start at the end, or a range that ends before index 0 as in the next case, gives nothing.
    EXPECT_EQ(messagelayout::cut(hex("010203"), 3, 1), QByteArray());
    EXPECT_EQ(messagelayout::cut(hex("010203"), -9, 2), QByteArray());
    // A negative size runs to the end, so offset 1 gives 0203.
    EXPECT_EQ(messagelayout::cut(hex("010203"), 1, -5), hex("0203"));
    EXPECT_EQ(messagelayout::readU16(QByteArray(), 0), 0);
}

TEST(DevicePayload, SignLengthZeroIsSixtyFourOnlyInSetConfig)
{
    // With d = 86, offset d - 66 is 20, so the same two zeroed bytes sit where both layouts read
    // signLength. Only set-config turns 0 into 64.
    QByteArray fixed = run('\x02', 86);
    // signLength at d - 66 for types 3 and 7, at 20 for types 4 to 6.
    QByteArray tail = fixed;
    tail[20] = 0;
    tail[21] = 0;
    tail[86 - 66] = 0;
    tail[86 - 65] = 0;
    auto set = parse<SetConfigMessage>(frame(3, 1, tail));
    auto version = parse<ManageVersionMessage>(frame(7, 0, tail));
    auto baseline = parse<CheckBaselineMessage>(frame(4, 0, tail));
    ASSERT_TRUE(set && version && baseline);
    EXPECT_EQ(set->signLength, 64);
    EXPECT_EQ(version->signLength, 0);
    EXPECT_EQ(baseline->signLength, 0);
}

TEST(DevicePayload, FixedRequestsCutAtTheirOffsets)
{
    // Payload bytes are their own indexes. The fixed layout then reads the id from 0-15, the
    // timestamp 0x10111213 from 16-19, signLength 0x1415 from 20-21 and the signature from 22-85.
    QByteArray p;
    for (int i = 0; i < 86; ++i)
        p.append(char(i));
    auto m = parse<CheckBaselineMessage>(frame(4, 5, p));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->requestId, p.mid(0, 16));
    EXPECT_EQ(m->timestamp, 0x10111213u);
    EXPECT_EQ(m->signLength, 0x1415);
    EXPECT_EQ(m->signature, p.mid(22, 64));
    EXPECT_TRUE(m->response.isEmpty());
    m->response = "ok";
    // 16 id bytes plus the 2-byte response make 18.
    EXPECT_EQ(m->payload().size(), 18);
    // The answer keeps the request's code unless a handler changes it.
    EXPECT_EQ(m->toByteArray(), frame(4, 5, p.mid(0, 16) + "ok"));

    // Bytes after the fixed 86 are not read.
    auto longer = parse<CutoffMessage>(frame(5, 0, p + "trailing"));
    ASSERT_TRUE(longer);
    // The signature still ends at byte 85, so "trailing" belongs to no field.
    EXPECT_EQ(longer->signature, p.mid(22, 64));
    EXPECT_EQ(longer->payload(), p.mid(0, 16));
}

TEST(DevicePayload, SpecialDataUpdateBlocks)
{
    const QByteArray content = "feature-data";
    // Type 8 layout: id, content, a 16-byte extraBlock, the timestamp, signLength, a 64-byte
    // signature and 4 more bytes, which makes 106 fixed bytes around the content.
    QByteArray p = run('\x0A', 16) + content + run('\x0E', 16) + hex("0000012C") + hex("0040") + run('\x05', 64) +
                   hex("DEADBEEF");
    ASSERT_EQ(p.size(), 106 + content.size());
    auto m = parse<SpecialDataUpdateMessage>(frame(8, 0, p));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->requestId, run('\x0A', 16));
    EXPECT_EQ(m->content, content);
    EXPECT_EQ(m->extraBlock, run('\x0E', 16));
    EXPECT_EQ(m->timestamp, 300u);
    EXPECT_EQ(m->signLength, 64);
    EXPECT_EQ(m->signature, run('\x05', 64));
    EXPECT_EQ(m->payload(), run('\x0A', 16));

    // Dropping the content leaves exactly the 106 fixed bytes, so content is empty and the later
    // fields are still found.
    auto bare = parse<SpecialDataUpdateMessage>(frame(8, 0, p.left(16) + p.mid(16 + content.size())));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->content.isEmpty());
    EXPECT_EQ(bare->extraBlock, run('\x0E', 16));
}

TEST(DevicePayload, ContentOfVariableRequests)
{
    // These 70 bytes fill timestamp, signLength and signature. Anything between the id and them is
    // content.
    const QByteArray fixedTail = hex("00000001") + hex("0040") + run('\x07', 64);
    auto set = parse<SetConfigMessage>(frame(3, 1, run('\x01', 16) + fixedTail));
    auto version = parse<ManageVersionMessage>(frame(7, 0, run('\x01', 16) + "v2" + fixedTail));
    ASSERT_TRUE(set && version);
    EXPECT_TRUE(set->content.isEmpty());
    EXPECT_EQ(version->content, QByteArray("v2"));
    EXPECT_EQ(version->timestamp, 1u);
    version->response = "r";
    EXPECT_EQ(version->payload(), run('\x01', 16) + "r");
}

// Short payloads: every field is the part of its range inside the payload
// (a negative content size runs to the end), integers read missing bytes as 0.
TEST(DevicePayload, ShortPayloadsGiveShortFields)
{
    // With d = 20 for type 3: content starts at 16 with size 20 - 86, which is negative and so
    // runs to the end. The timestamp at -50 and signLength at -46 lie outside and read 0, and 0
    // becomes 64. The signature runs from -44 to 20 and so is all of p20.
    QByteArray p20;
    for (int i = 0; i < 20; ++i)
        p20.append(char(0x30 + i));
    auto set = parse<SetConfigMessage>(frame(3, 1, p20));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->requestId, p20.left(16));
    EXPECT_EQ(set->content, p20.mid(16));
    EXPECT_EQ(set->timestamp, 0u);
    EXPECT_EQ(set->signLength, 64);
    EXPECT_EQ(set->signature, p20);

    // For type 5 with 10 bytes, the id keeps those 10. Timestamp, signLength and signature start
    // at 16 or later and are empty or 0.
    auto cut = parse<CutoffMessage>(frame(5, 0, p20.left(10)));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->requestId, p20.left(10));
    EXPECT_EQ(cut->timestamp, 0u);
    EXPECT_EQ(cut->signLength, 0);
    EXPECT_TRUE(cut->signature.isEmpty());

    // Sizes of (requestId, content, extraBlock, signature) for a few lengths.
    struct Case {
        quint8 type;
        int d;
        // -1 marks a field the type lacks. Trace type 8 with d 50: content from 16 runs to the end
        // (34 bytes). extraBlock spans -40 to -24 and is empty. The signature spans -18 to 46,
        // which gives 46 bytes.
        int id, content, extra, signature;
    } cases[] = {
        {3, 0, 0, 0, -1, 0},   {3, 70, 16, 54, -1, 64}, {7, 100, 16, 14, -1, 64}, {8, 50, 16, 34, 0, 46},
        {8, 0, 0, 0, 0, 0},    {8, 120, 16, 14, 16, 64}, {4, 30, 16, -1, -1, 8},  {6, 200, 16, -1, -1, 64},
        {3, 16, 16, 0, -1, 16}, {7, 15, 15, 0, -1, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " d " << c.d);
        QByteArray p(c.d, '\x09');
        std::unique_ptr<Message> m(Message::fromByteArray(frame(c.type, 0, p)));
        ASSERT_TRUE(m);
        // Each type from 3 to 8 parses to a SignedRequest, which holds requestId and signature.
        auto *s = dynamic_cast<SignedRequest *>(m.get());
        ASSERT_TRUE(s);
        EXPECT_EQ(s->requestId.size(), c.id);
        EXPECT_EQ(s->signature.size(), c.signature);
        if (auto *x = dynamic_cast<SetConfigMessage *>(m.get())) {
            EXPECT_EQ(x->content.size(), c.content);
        }
        if (auto *x = dynamic_cast<ManageVersionMessage *>(m.get())) {
            EXPECT_EQ(x->content.size(), c.content);
        }
        if (auto *x = dynamic_cast<SpecialDataUpdateMessage *>(m.get())) {
            EXPECT_EQ(x->content.size(), c.content);
            EXPECT_EQ(x->extraBlock.size(), c.extra);
        }
    }
}

TEST(DevicePayload, GetConfigAnswerEchoesTheRequest)
{
    // An empty request id means the answer payload is only the response. Writing then sets length
    // to 4.
    auto empty = parse<GetConfigMessage>(frame(2, 4, QByteArray()));
    ASSERT_TRUE(empty);
    empty->response = "3600";
    EXPECT_EQ(empty->payload(), QByteArray("3600"));
    empty->code = 0;
    EXPECT_EQ(empty->toByteArray(), frame(2, 0, "3600"));
    EXPECT_EQ(empty->length, 4u);

    auto full = parse<GetConfigMessage>(frame(2, 4, run('\x03', 16)));
    ASSERT_TRUE(full);
    full->response = "3600";
    EXPECT_EQ(full->payload(), run('\x03', 16) + "3600");

    GetConfigMessage fresh;
    EXPECT_EQ(fresh.type, 2);
    EXPECT_TRUE(fresh.payload().isEmpty());
}

TEST(DevicePayload, SshLoginInfoRecord)
{
    // Record layout: 1 kind byte, 4-byte src_addr, 2-byte src_port, 4-byte dst_addr, 8-byte
    // timestamp and 256-byte usr, which is 275 bytes with integers in host byte order.
    SshLoginInfoMessage m;
    m.kind = 22;
    m.src_addr = 0x0A000001;
    m.src_port = 2222;
    m.dst_addr = 0xC0A80001;
    m.timestamp = 1700000000123456;
    std::strcpy(m.usr, "root");
    const QByteArray p = m.payload();
    ASSERT_EQ(p.size(), 275);
    EXPECT_EQ(quint8(p.at(0)), 22);
    EXPECT_EQ(qFromLittleEndian<quint32>(p.constData() + 1), 0x0A000001u);  // host order (x86, AArch64)
    EXPECT_EQ(qFromLittleEndian<quint16>(p.constData() + 5), 2222);
    EXPECT_EQ(qFromLittleEndian<quint32>(p.constData() + 7), 0xC0A80001u);
    EXPECT_EQ(qFromLittleEndian<qint64>(p.constData() + 11), 1700000000123456);
    EXPECT_EQ(p.mid(19, 4), QByteArray("root"));
    EXPECT_EQ(p.mid(23), QByteArray(252, '\0'));

    // A name that fills all 256 bytes without a NUL keeps 255 of them.
    std::memset(m.usr, 'u', sizeof m.usr);
    // A name with no NUL in it is cut to 255 bytes and closed with a NUL.
    EXPECT_EQ(m.payload().mid(19), QByteArray(255, 'u') + '\0');

    m.kind = 21;
    // With kind 21 the whole record comes out as zeros.
    EXPECT_EQ(m.payload(), QByteArray(275, '\0'));
}

TEST(DevicePayload, DataCollectionWritesReportFrames)
{
    // The type 7 and tail 0x00 set here do not reach the frame, which is written as type 1 with
    // tail 0xAA. The code 0x0304 is kept.
    DataCollection d;
    d.type = 7;
    d.tail = 0x00;
    d.code = 0x0304;
    d.data = "abc";
    EXPECT_EQ(d.toByteArray(), hex("55010304000000036162632" "6AA"));

    SshLoginInfoMessage ssh;
    ssh.kind = 22;
    const QByteArray f = ssh.toByteArray();
    ASSERT_EQ(f.size(), 285);
    // Length 0x113 is the 275-byte record, and 275 + 10 = 285.
    EXPECT_EQ(f.left(8), hex("5501000000000113"));
    EXPECT_EQ(quint8(f.at(284)), 0xAA);
}

// ---- Stream reader ---------------------------------------------------------------

namespace {

// Pulls results until one is neither Frame nor Oversized, counting each Oversized on the way.
QList<QByteArray> drain(FrameReader &r, int *oversized = nullptr)
{
    QList<QByteArray> out;
    QByteArray f;
    for (;;) {
        const FrameReader::Result res = r.next(&f);
        if (res == FrameReader::Result::Frame)
            out << f;
        else if (res == FrameReader::Result::Oversized) {
            if (oversized)
                ++*oversized;
        } else {
            break;
        }
    }
    return out;
}

} // namespace

TEST(DeviceFrameReader, CutsTheStreamIntoFrames)
{
    // Skipped counts bytes dropped outside frames. The first case drops 01 02 z z (4 bytes), and
    // the last drops "xyz" plus the trailing AA.
    const QByteArray a = frame(2, 1, "first"), b = frame(3, 0, QByteArray()), c = frame(1, 0, run('r', 300));
    struct Case {
        const char *name;
        QList<QByteArray> chunks;
        QList<QByteArray> frames;
        quint64 skipped;
    } cases[] = {
        {"garbage before the start byte", {"\x01\x02zz" + a}, {a}, 4},
        {"two frames in one write", {a + b}, {a, b}, 0},
        {"empty payload", {b}, {b}, 0},
        {"split inside the head and the payload", {c.left(3), c.mid(3, 10), c.mid(13)}, {c}, 0},
        {"garbage between frames", {a + "xyz" + b + "\xAA"}, {a, b}, 4},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        FrameReader r;
        QList<QByteArray> got;
        for (const QByteArray &chunk : k.chunks) {
            // The second argument is the time of the append, which partialSince reports for an
            // unfinished frame.
            r.append(chunk, 0);
            got += drain(r);
        }
        EXPECT_EQ(got, k.frames);
        EXPECT_EQ(r.skipped(), k.skipped);
        EXPECT_FALSE(r.partial());
    }

    // One byte at a time: nothing until the last byte, then the frame.
    FrameReader r;
    for (int i = 0; i < c.size(); ++i) {
        r.append(c.mid(i, 1), i);
        const QList<QByteArray> got = drain(r);
        if (i + 1 < c.size()) {
            ASSERT_TRUE(got.isEmpty()) << i;
            EXPECT_TRUE(r.partial());
            // The partial frame keeps the time of its first byte, 0, however many bytes follow.
            EXPECT_EQ(r.partialSince(), 0);
        } else {
            EXPECT_EQ(got, QList<QByteArray>{c});
        }
    }
}

TEST(DeviceFrameReader, HugeLengthIsNotTrusted)
{
    const QByteArray good = frame(2, 1, "after");
    // A head that announces 4 GiB, then a good frame: the 0x55 is dropped, the
    // search goes on, and the good frame is found; nothing big is allocated.
    FrameReader r;
    int oversized = 0;
    // The head gives type 1, code 0x000F and a length of FFFFFFFF. The reader reports Oversized
    // once and drops the 0x55.
    r.append(hex("5501000FFFFFFFFF") + good, 0);
    EXPECT_EQ(drain(r, &oversized), QList<QByteArray>{good});
    EXPECT_EQ(oversized, 1);

    // The limit itself passes; one byte more does not.
    FrameReader small(100);
    // 100-byte payload at a limit of 100 is whole; 101 bytes is reported as Oversized and the good
    // frame after it is still found.
    small.append(frame(1, 0, run('p', 100)) + frame(1, 0, run('q', 101)) + good, 0);
    oversized = 0;
    const QList<QByteArray> got = drain(small, &oversized);
    EXPECT_EQ(got.size(), 2);
    EXPECT_EQ(got.value(0), frame(1, 0, run('p', 100)));
    EXPECT_EQ(got.value(1), good);
    EXPECT_EQ(oversized, 1);

    // A 1 MiB payload is whole at the default limit.
    FrameReader big;
    const QByteArray mib = frame(1, 0, run('m', 1024 * 1024));
    big.append(mib, 0);
    EXPECT_EQ(drain(big), QList<QByteArray>{mib});
}

TEST(DeviceFrameReader, PartialFrameTimesAreThoseOfItsFirstByte)
{
    const QByteArray f = frame(4, 0, run('b', 86));
    FrameReader r;
    // Five of the eight head bytes arrived, so 3 are missing before the length is known.
    r.append(f.left(5), 1000);
    EXPECT_TRUE(drain(r).isEmpty());
    EXPECT_EQ(r.missing(), 3);
    r.append(f.mid(5, 20), 21000);
    EXPECT_TRUE(drain(r).isEmpty());
    EXPECT_EQ(r.partialSince(), 1000);
    // Once the head is read, missing counts up to the full frame: 96 - 25.
    EXPECT_EQ(r.missing(), f.size() - 25);
    // Expired means more than the timeout has passed since the first byte: 31000 - 1000 = 30000 is
    // not more, but 31001 is.
    EXPECT_FALSE(r.expired(31000, 30000));
    EXPECT_TRUE(r.expired(31001, 30000));

    // Dropped: the rest of it is skipped up to the next start byte.
    r.clear();
    EXPECT_FALSE(r.partial());
    const QByteArray next = frame(2, 0, "x");
    // 0x55 bytes in the leftover part are changed to 0x54, so nothing in it can start a frame and
    // it is all skipped.
    r.append(f.mid(25).replace('\x55', '\x54') + next, 40000);
    EXPECT_EQ(drain(r), QList<QByteArray>{next});

    // A partial frame that follows a whole one starts at the later append.
    r.append(next + next.left(4), 50000);
    EXPECT_EQ(drain(r).size(), 1);
    EXPECT_EQ(r.partialSince(), 50000);
    // The rest finishes that frame, and 2 bytes of a new one start a partial frame timed at 60000.
    r.append(next.mid(4) + next.left(2), 60000);
    EXPECT_EQ(drain(r).size(), 1);
    EXPECT_EQ(r.partialSince(), 60000);
}
