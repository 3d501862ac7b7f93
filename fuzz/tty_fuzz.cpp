// Fuzz entry for the terminal datagram decoders and the command extraction.
//
// The first byte chooses the target, the second sets the maximum command
// length; the rest is the datagram (or, for the echo stream, a series of
// chunks "<header byte><length byte><bytes>" fed to the extraction one after
// the other, so that the carry between datagrams and terminals is exercised).
// The fourth target takes a host name from the input (up to the first line
// feed) before such a stream: names must never turn into pattern syntax.
#include "daemon/frame/ttycommand.h"
#include "daemon/frame/ttyechodatagram.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

TtyCommandExtractor &extractor()
{
    static TtyCommandExtractor *ex = [] {
        auto *e = new TtyCommandExtractor;
        e->setHomeDir(QStringLiteral("/nonexistent-ovak-fuzz-home/"));
        return e;
    }();
    return *ex;
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void clean(QByteArray &data)
{
    const int before = data.size();
    TtyCommandExtractor::stripEscapes(data);
    // Cleaning only ever removes bytes, and leaves no ESC and no backspace.
    check(data.size() <= before);
    check(!data.contains('\x1b') && !data.contains('\b'));
}

void extract(const QByteArray &data, qint32 pid, qint32 kind, qint32 sid)
{
    TtyCommandExtractor &ex = extractor();
    const QStringList commands = ex.splitCommands(data, pid, kind, sid);
    if (kind == 1)
        check(commands.size() == 1);
    check(ex.carried(sid, pid).size() <= TtyCommandExtractor::kMaxCarryBytes);
    check(ex.carriedTerminals() <= TtyCommandExtractor::kMaxCarryTerminals);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 2)
        return 0;
    const int target = bytes[0] % 4;
    const qint32 maxLength = qint32(static_cast<int8_t>(bytes[1])) * 4;
    const QByteArray payload(reinterpret_cast<const char *>(bytes) + 2, int(size - 2));
    TtyCommandExtractor &ex = extractor();
    QByteArray stream = payload;
    if (target == 3) {
        const int lf = payload.indexOf('\n');
        const QString host = QString::fromUtf8(payload.left(lf < 0 ? qMin(payload.size(), 64) : qMin(lf, 64)));
        stream = lf < 0 ? QByteArray() : payload.mid(lf + 1);
        ex.setHostNames(host.isEmpty() ? QStringLiteral("srv.lab") : host, host.isEmpty() ? QStringLiteral("srv") : host);
        ex.updatePrompts();
        for (const QString &p : ex.prompts())
            check(QRegularExpression(p).isValid());
    } else {
        ex.setHostNames(QStringLiteral("srv.lab"), QStringLiteral("srv"));
        ex.updatePrompts();
    }
    ex.setMaxLength(maxLength);
    ex.clearCarry(); // each input starts from the same state

    switch (target) {
    case 0: {
        ttydatagram::InputDatagram in;
        const ttydatagram::InputStatus st = ttydatagram::decodeInput(payload, in);
        if (st == ttydatagram::InputStatus::Ok)
            check(in.fields.size() >= 7);
        check(ttydatagram::logText(payload).size() <= 256 + 3);
        break;
    }
    case 1: {
        ttydatagram::EchoDatagram e;
        if (ttydatagram::decodeEcho(payload, e) != ttydatagram::EchoStatus::Ok)
            break;
        // Nothing decoded may be longer than what came in.
        check(e.usr.size() + e.data.size() + ttydatagram::kEchoHeaderSize <= payload.size());
        clean(e.data);
        if (!e.data.isEmpty())
            extract(e.data, e.pid, e.kind, e.sid & 3);
        break;
    }
    default: {
        int pos = 0;
        while (pos + 2 <= stream.size()) {
            const quint8 header = quint8(stream.at(pos));
            const int len = qMin(int(quint8(stream.at(pos + 1))), stream.size() - pos - 2);
            QByteArray chunk = stream.mid(pos + 2, len);
            pos += 2 + len;
            clean(chunk);
            if (!chunk.isEmpty())
                extract(chunk, header & 1, (header >> 1) & 1, (header >> 2) & 3);
        }
        break;
    }
    }
    return 0;
}
