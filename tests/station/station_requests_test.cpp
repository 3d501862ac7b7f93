// The platform's requests through the mock broker: the three fixed answers,
// the signature and time-stamp checks (signed with a key made by openssl),
// truncated and crafted requests, baseline runs with every status from a
// fake python2, and the network disconnect in the test's namespace.
#include "stationfixture.h"

#include "daemon/station/messagei.h"

using namespace reqbytes;
using platform::utcMicros;

namespace {

QByteArray hex(const char *h) { return QByteArray::fromHex(h); }

// Status and length fields in the answers are little-endian, as reqbytes writes them; each value
// starts at zero before the read.
quint16 status16(const QByteArray &answer, int at)
{
    quint16 v = 0;
    messagei::readU16(answer, at, &v);
    return v;
}

qint64 i64(const QByteArray &answer, int at)
{
    qint64 v = 0;
    messagei::readI64(answer, at, &v);
    return v;
}

// Layout: the type byte, then for 0x54 one extra '?' byte, then the 32-byte id, then the hex
// value. For example, scan is 1+32+4 = 37 bytes, so scan.left(36) below is one byte short. Version
// is 38 bytes, but its answer carries no '?'.
QByteArray fixedRequest(quint8 type, const char *tag, const char *value)
{
    QByteArray b;
    b.append(char(type));
    if (type == 0x54)
        b.append('?');
    b.append(id32(tag)).append(hex(value));
    return b;
}

// With -o, ip prints one line whose flags stand between the first '<' and '>'. The flags are split
// at commas and the whole token UP is looked for, so LOWER_UP alone does not count. An interface
// that does not exist prints nothing and reads as down.
bool interfaceUp(const QString &name)
{
    const QString out = platform::run(QStringLiteral("ip"), {"-o", "link", "show", name});
    return out.section(QLatin1Char('<'), 1).section(QLatin1Char('>'), 0, 0).split(QLatin1Char(',')).contains("UP");
}

} // namespace

class StationRequests : public StationFixture
{
};

// Only the three well-formed request types on the operation topic are answered. Each answer gets
// type+1 and copies the id and the four value bytes, followed by 0xff. Scan and version answers
// add four zero bytes; the special answer does not.
TEST_F(StationRequests, FixedAnswersAndWhatIsDroppedWithoutOne)
{
    configure({{"check_cert", "true"}, {"check_timestamp", "true"}});
    startStation();

    const QByteArray scan = fixedRequest(0x52, "scan", "01020304");
    const QByteArray version = fixedRequest(0x54, "version", "0a0b0c0d");
    const QByteArray special = fixedRequest(0x56, "special", "11121314") + QByteArray(64, 's');
    ASSERT_TRUE(p.operation(scan));
    ASSERT_TRUE(p.operation(QByteArray(1, char(0x53)) + QByteArray(50, 'x'))); // an answer type: dropped
    ASSERT_TRUE(p.operation(scan.left(36)));                                  // too short: dropped
    ASSERT_TRUE(p.operation(version));
    // A recovery request is 1+32+8+4+32 = 77 bytes, so 76 is one byte short.
    ASSERT_TRUE(p.operation(recovery(0x82, id32("r"), utcMicros(), 0, id32("t")).left(76))); // too short
    ASSERT_TRUE(p.operation(special));
    ASSERT_TRUE(p.request(QStringLiteral("plat-monitor"), scan)); // not a request topic

    const QList<QByteArray> answers = p.next(p.topics.platOper, 3);
    ASSERT_EQ(answers.size(), 3);
    EXPECT_EQ(answers.at(0), hex("53") + id32("scan") + hex("01020304") + hex("ff") + QByteArray(4, '\0'));
    EXPECT_EQ(answers.at(1), hex("55") + id32("version") + hex("0a0b0c0d") + hex("ff") + QByteArray(4, '\0'));
    EXPECT_EQ(answers.at(2), hex("57") + id32("special") + hex("11121314") + hex("ff"));
    // The dropped requests were sent between the answered ones; 2.5 s of silence shows none of
    // them was answered late.
    EXPECT_TRUE(p.nothingWithin(p.topics.platOper, 2500).isEmpty());
}

TEST_F(StationRequests, SignatureAndTimeStampChecks)
{
    platform::Signer signer;
    ASSERT_TRUE(signer.isValid());
    ASSERT_EQ(Security::getInstance()->setCert(signer.certPath()), 0);
    configure({{"check_cert", "true"}, {"check_timestamp", "true"}, {"local_addr", "10.20.30.40"}});
    int rc = -1;
    // A veth pair with one end up lets the network disconnect below show that nothing goes down
    // when the request is refused.
    platform::run(QStringLiteral("ip"), {"link", "add", "dmi21s", "type", "veth", "peer", "name", "dmi21t"}, &rc);
    ASSERT_EQ(rc, 0);
    platform::run(QStringLiteral("ip"), {"link", "set", "dmi21s", "up"}, &rc);
    startStation();

    const quint32 addr = ip("192.168.1.10");
    const struct {
        const char *what;
        QByteArray payload;
        quint16 status;
    } recoveries[] = {
        {"signed, fresh, unknown task", signer.sign(recovery(0x82, id32("r1"), utcMicros(), addr, id32("t1"))), 2},
        {"signed, 25 s old", signer.sign(recovery(0x82, id32("r2"), utcMicros(-25), addr, id32("t2"))), 2},
        {"signed, 35 s old", signer.sign(recovery(0x82, id32("r3"), utcMicros(-35), addr, id32("t3"))), 1},
        {"signed, 35 s ahead", signer.sign(recovery(0x86, id32("r4"), utcMicros(35), addr, id32("t4"))), 1},
        {"unsigned", recovery(0x82, id32("r5"), utcMicros(), addr, id32("t5")), 1},
        {"a zero signature", recovery(0x82, id32("r6"), utcMicros(), addr, id32("t6")) +
                                                               QByteArray(64, '\0'),
         1},
    };
    for (const auto &r : recoveries)
        ASSERT_TRUE(p.operation(r.payload)) << r.what;
    // A signature that does not match: one byte of the signed part changed.
    QByteArray forged = signer.sign(recovery(0x82, id32("r7"), utcMicros(), addr, id32("t7")));
    // Offset 40 is the last byte of the time stamp (bytes 33..40), which lies inside the signed
    // part; flipping one bit makes the signature fail.
    forged[40] = char(forged.at(40) ^ 1);
    ASSERT_TRUE(p.operation(forged));

    // Answers come in the order the requests were produced. The forged request is seventh and is
    // not in the table, so only its status is checked.
    const QList<QByteArray> answers = p.next(p.topics.platOper, 7, 30000);
    ASSERT_EQ(answers.size(), 7);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(recoveries[i].what);
        const QByteArray &a = answers.at(i);
        // An answer of 83 bytes holds the type, the request id, the task id at 33, the status at
        // 65, the address at 67 and an eight-byte value at 75. The task id sits at 45 in the
        // request (1+32+8+4) and the address at 41.
        ASSERT_EQ(a.size(), 83);
        EXPECT_EQ(quint8(a.at(0)), quint8(recoveries[i].payload.at(0)) + 1);
        EXPECT_EQ(a.mid(1, 32), recoveries[i].payload.mid(1, 32));
        EXPECT_EQ(a.mid(33, 32), recoveries[i].payload.mid(45, 32));
        EXPECT_EQ(status16(a, 65), recoveries[i].status);
        EXPECT_EQ(a.mid(67, 4), recoveries[i].payload.mid(41, 4));
        EXPECT_EQ(i64(a, 75), 0);
    }
    EXPECT_EQ(status16(answers.at(6), 65), 1);

    // The network disconnect: refused for its signature, answered with 1
    // all the same, and nothing goes down.
    const QByteArray net = networkCutOff(id32("n1"), utcMicros(), ip("10.20.30.40"));
    ASSERT_TRUE(p.operation(net + QByteArray(64, 'x')));
    const QList<QByteArray> netAnswer = p.next(p.topics.platOper, 1);
    ASSERT_EQ(netAnswer.size(), 1);
    EXPECT_EQ(netAnswer.at(0), hex("8b") + id32("n1") + net.mid(41, 4) + hex("01"));
    EXPECT_TRUE(interfaceUp(QStringLiteral("dmi21s")));

    // Baseline requests: a refusal copies the request's name bytes; a
    // signed, fresh one runs.
    const quint32 now = quint32(utcMicros() / 1000000);
    // The name holds a NUL; a refusal returns all 50 name bytes, including "tail" after the NUL,
    // zero-padded.
    const QByteArray rawName = QByteArray("signedjob\0tail", 14);
    ASSERT_TRUE(p.baseline(baseline(ip("10.0.0.1"), rawName, 0, "", now) + QByteArray(64, 'x')));
    ASSERT_TRUE(p.baseline(signer.sign(baseline(ip("10.0.0.1"), rawName, 0, "", now - 35))));
    // Each baseline answer has a 56-byte head: the type at 0, the status at 1, the name at 2..51
    // and the body length at 52. The result text follows the head.
    ASSERT_TRUE(p.baseline(signer.sign(baseline(ip("10.0.0.1"), "signedjob", 3, "a b", now))));
    const QList<QByteArray> base = p.next(p.topics.platBase, 3, 30000);
    ASSERT_EQ(base.size(), 3);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(base.at(i).size(), 56);
        EXPECT_EQ(quint8(base.at(i).at(1)), 0xFD);
        EXPECT_EQ(base.at(i).mid(2, 50), rawName.leftJustified(50, '\0'));
    }
    EXPECT_EQ(quint8(base.at(2).at(1)), 0x00);
    EXPECT_TRUE(base.at(2).mid(56).contains("param=\"a b\"")) << base.at(2).mid(56).constData();
    platform::run(QStringLiteral("ip"), {"link", "del", "dmi21s"});
}

TEST_F(StationRequests, BaselineRunsWithEveryStatus)
{
    configure({});
    startStation();
    const quint32 addr = ip("10.1.2.3");
    // No timestamp check is configured here, so a time stamp of zero is accepted.
    ASSERT_TRUE(p.baseline(baseline(addr, "okjob", 0, "", 0)));
    ASSERT_TRUE(p.baseline(baseline(addr, "exitfail", 0, "", 0)));
    ASSERT_TRUE(p.baseline(baseline(addr, "noresult", 0, "", 0)));
    // With length 0xFFFFFFFF the parameter is expected to end at its NUL, giving "p q". The
    // "nulmissing" request below has no NUL and no time stamp and is refused.
    ASSERT_TRUE(p.baseline(baseline(addr, "nuljob", 0xFFFFFFFFu, QByteArray("p q\0", 4), 0)));
    ASSERT_TRUE(p.baseline(baseline(addr, "../escape", 0, "", 0)));
    ASSERT_TRUE(p.baseline(baseline(addr, "nulmissing", 0xFFFFFFFFu, "pq", 0, false)));
    ASSERT_TRUE(p.baseline(baseline(addr, "lenpast", 0xFFFFFFF0u, "pq", 0)));
    // Twenty bytes are shorter than the 33 unread bytes plus the address, so no name can be read.
    ASSERT_TRUE(p.baseline(QByteArray(20, 'z')));

    // Refusals leave at once; the runs when their script has ended, in order.
    QList<QByteArray> answers = p.next(p.topics.platBase, 8, 30000);
    ASSERT_EQ(answers.size(), 8);
    // Refusals come back at once and runs only when their script ends, so answers are matched by
    // name, which is cut at its first NUL.
    QMap<QByteArray, QByteArray> byName;
    for (const QByteArray &a : answers) {
        ASSERT_GE(a.size(), 56);
        EXPECT_EQ(quint8(a.at(0)), 0x12);
        QByteArray name = a.mid(2, 50);
        name.truncate(name.indexOf('\0') < 0 ? 50 : name.indexOf('\0'));
        byName.insert(name, a);
    }
    const QByteArray ok = byName.value("okjob");
    ASSERT_FALSE(ok.isEmpty());
    EXPECT_EQ(quint8(ok.at(1)), 0x00);
    quint32 n = 0;
    messagei::readU32(ok, 52, &n);
    // The length field at 52 counts the body after the 56-byte head.
    EXPECT_EQ(int(n), ok.size() - 56);
    EXPECT_EQ(ok.mid(56), QStringLiteral("<result script=\"%1\" address=\"10.1.2.3\" param=\"0\">résultat</result>")
                               .arg(path("script.pyc"))
                               .toUtf8());
    EXPECT_EQ(quint8(byName.value("exitfail").at(1)), 0xFE);
    EXPECT_EQ(quint8(byName.value("noresult").at(1)), 0xFD);
    EXPECT_TRUE(byName.value("nuljob").mid(56).contains("param=\"p q\""));
    for (const char *refused : {"../escape", "nulmissing", "lenpast"}) {
        EXPECT_EQ(quint8(byName.value(refused).at(1)), 0xFD) << refused;
        EXPECT_EQ(byName.value(refused).size(), 56) << refused;
    }
    EXPECT_TRUE(byName.contains(QByteArray())); // the 20-byte request, refused with an empty name
    for (const QByteArray &a : answers) {
        if (quint8(a.at(1)) != 0x00) {
            EXPECT_EQ(a.size(), 56);
        }
    }

    // The script ran with python2 and an argument list, never for a refusal.
    const QStringList calls = QString::fromUtf8(testutil::readFile(path("results/calls"))).split('\n', Qt::SkipEmptyParts);
    // Eight requests were sent and four were refused, so only okjob, exitfail, noresult and nuljob
    // ran. The fake script writes one line per run, its arguments joined by '|'.
    EXPECT_EQ(calls.size(), 4) << calls.join('\n').toStdString();
    EXPECT_TRUE(calls.contains(path("script.pyc") + "|10.1.2.3|0|okjob"));

    // A missing script answers 0xFF.
    station->setBaselineScript(path("missing.pyc"));
    ASSERT_TRUE(p.baseline(baseline(addr, "gone", 0, "", 0)));
    answers = p.next(p.topics.platBase, 1);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(quint8(answers.at(0).at(1)), 0xFF);
    EXPECT_EQ(answers.at(0).size(), 56);
}

// Baseline runs accepted and not yet answered are bounded, as in the device
// mode: one request more is answered at once with the refusal status and
// runs nothing; once the runs are answered, requests are taken again.
TEST_F(StationRequests, BaselineRequestsPastTheBoundAreRefusedAtOnce)
{
    configure({});
    startStation();
    const quint32 addr = ip("10.1.2.3");
    const auto nameOf = [](const QByteArray &answer) {
        QByteArray name = answer.mid(2, 50);
        return name.left(name.indexOf('\0') < 0 ? 50 : name.indexOf('\0'));
    };
    QList<QByteArray> held;
    // Exactly the bound is sent; the fake script holds each run until the results/release file
    // exists, so none of them is answered yet.
    for (int i = 0; i < Station::kMaxPendingBaseline; ++i) {
        held.append("hold" + QByteArray::number(i));
        ASSERT_TRUE(p.baseline(baseline(addr, held.last(), 0, "", 0)));
    }
    ASSERT_TRUE(p.baseline(baseline(addr, "onetoomany", 0, "", 0)));

    // The runs wait for the release; the one too many is answered now.
    QList<QByteArray> answers = p.next(p.topics.platBase, 1, 20000);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(nameOf(answers.at(0)), QByteArray("onetoomany"));
    EXPECT_EQ(quint8(answers.at(0).at(1)), 0xFD);
    EXPECT_EQ(answers.at(0).size(), 56);

    ASSERT_TRUE(testutil::writeFile(path("results/release"), ""));
    // Once released, the held runs are answered in the order they were sent.
    answers = p.next(p.topics.platBase, Station::kMaxPendingBaseline, 60000);
    ASSERT_EQ(answers.size(), Station::kMaxPendingBaseline);
    for (int i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(nameOf(answers.at(i)), held.at(i));
        EXPECT_EQ(quint8(answers.at(i).at(1)), 0x00) << i;
    }
    const QByteArray calls = testutil::readFile(path("results/calls"));
    // One line per run, so the extra request never started the script.
    EXPECT_EQ(calls.count('\n'), Station::kMaxPendingBaseline);
    EXPECT_FALSE(calls.contains("onetoomany"));

    // Answered: there is room again.
    ASSERT_TRUE(p.baseline(baseline(addr, "afterwards", 0, "", 0)));
    answers = p.next(p.topics.platBase, 1, 20000);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(nameOf(answers.at(0)), QByteArray("afterwards"));
    EXPECT_EQ(quint8(answers.at(0).at(1)), 0x00);
}

TEST_F(StationRequests, NetworkDisconnectAnswersThenTakesEthernetDown)
{
    int rc = -1;
    // veth pairs: this kernel has no dummy interfaces. One end up, one down.
    platform::run(QStringLiteral("ip"), {"link", "add", "dmi21a", "type", "veth", "peer", "name", "dmi21b"}, &rc);
    ASSERT_EQ(rc, 0);
    platform::run(QStringLiteral("ip"), {"link", "set", "dmi21a", "up"}, &rc);
    configure({{"local_addr", "10.20.30.40"}});
    startStation();

    // Another address: answered with 1, nothing goes down.
    ASSERT_TRUE(p.operation(networkCutOff(id32("wrong"), utcMicros(), ip("10.20.30.41"))));
    QList<QByteArray> answers = p.next(p.topics.platOper, 1);
    ASSERT_EQ(answers.size(), 1);
    EXPECT_EQ(answers.at(0), hex("8b") + id32("wrong") + hex("291e140a") + hex("01"));
    EXPECT_TRUE(interfaceUp(QStringLiteral("dmi21a")));

    // A crafted short one: no answer, nothing down.
    ASSERT_TRUE(p.operation(networkCutOff(id32("short"), utcMicros(), ip("10.20.30.40")).left(44)));

    ASSERT_TRUE(p.operation(networkCutOff(id32("right"), utcMicros(), ip("10.20.30.40"))));
    answers = p.next(p.topics.platOper, 1);
    ASSERT_EQ(answers.size(), 1);
    // The right address is still answered with status 1; the interface goes down only after the
    // answer, so the test waits for it.
    EXPECT_EQ(answers.at(0), hex("8b") + id32("right") + hex("281e140a") + hex("01"));
    EXPECT_TRUE(testutil::waitUntil([] { return !interfaceUp(QStringLiteral("dmi21a")); }, 10000));
    EXPECT_FALSE(interfaceUp(QStringLiteral("dmi21b")));
    EXPECT_TRUE(interfaceUp(QStringLiteral("lo")));
    platform::run(QStringLiteral("ip"), {"link", "del", "dmi21a"});
}

TEST_F(StationRequests, AnswersAreDroppedWhenTheOperationTopicIsEmpty)
{
    configure({{"mode_i/comm_platform_oper_topic", ""}});
    Station &s = makeStation();
    s.start();
    // No answers can come back: wait until the consumer took a baseline
    // request, whose answer still has its own topic.
    ASSERT_TRUE(testutil::waitUntil(
        [&] {
            // With the operation topic empty, readiness probes cannot be answered. A "../probe"
            // baseline is refused at once on plat-base, so its answer shows the consumer is taking
            // requests. It is resent every 1.5 s until one refusal arrives.
            p.baseline(baseline(ip("10.0.0.1"), "../probe", 0, "", 0));
            return !p.next(p.topics.platBase, 1, 1500).isEmpty();
        },
        60000));
    ASSERT_TRUE(p.operation(fixedRequest(0x52, "scan", "01020304")));
    // The scan request is well formed, yet with no operation topic to write to, no answer may
    // reach plat-oper.
    EXPECT_TRUE(p.nothingWithin(p.topics.platOper, 3000).isEmpty());
}
