// Fuzz entry for the device link's stream reader and the frame parser.
//
// The first byte chooses the largest accepted payload (the real 1 MiB or a
// small one, so that refused heads are reached with short inputs) and seeds
// the sizes of the chunks in which the rest is fed to the reader, as a TCP
// stream would come. Every frame the reader cuts is parsed, answered and
// written again; the whole input is also parsed as one frame.
#include "daemon/factory/framereader.h"
#include "daemon/factory/messageii.h"

#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void exercise(const QByteArray &bytes)
{
    std::unique_ptr<Message> m(Message::fromByteArray(bytes));
    if (!m)
        return;
    check(m->type >= 1 && m->type <= 8);
    check(qint64(m->data.size()) == qint64(m->length));
    check(m->raw == bytes);
    m->check_crc();
    // Every field is a part of the payload.
    if (auto *s = dynamic_cast<SignedRequest *>(m.get())) {
        check(s->requestId.size() <= 16 && s->signature.size() <= 64);
        check(s->requestId.size() <= m->data.size() && s->signature.size() <= m->data.size());
    }
    if (auto *s = dynamic_cast<SetConfigMessage *>(m.get()))
        check(s->content.size() <= s->data.size() && s->signLength != 0);
    if (auto *s = dynamic_cast<SpecialDataUpdateMessage *>(m.get()))
        check(s->content.size() <= s->data.size() && s->extraBlock.size() <= 16);
    if (auto *s = dynamic_cast<GetConfigMessage *>(m.get()))
        s->response = "answer";
    // The answer is a whole frame of the request's type.
    m->code = 0;
    const QByteArray answer = m->toByteArray();
    check(answer.size() == m->data.size() + Message::kFrameOverhead);
    check(quint8(answer.at(0)) == m->head && quint8(answer.at(1)) == m->type);
    check(quint8(answer.at(answer.size() - 1)) == Message::kTail);
    check(qFromBigEndian<quint32>(answer.constData() + 4) == quint32(m->data.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1)
        return 0;
    const quint8 control = bytes[0];
    const quint32 maxPayload = (control & 0x80) ? FrameReader::kMaxPayload : quint32(control & 0x3f) * 16;
    const QByteArray stream(reinterpret_cast<const char *>(bytes) + 1, int(size - 1));

    exercise(stream);

    FrameReader reader(maxPayload);
    quint32 seed = control | 1u;
    int pos = 0;
    qint64 now = 0;
    QByteArray frame;
    while (pos < stream.size()) {
        seed = seed * 1103515245u + 12345u;
        const int chunk = qMin(int(1 + (seed >> 16) % 64), stream.size() - pos);
        reader.append(stream.constData() + pos, chunk, now++);
        pos += chunk;
        for (;;) {
            const FrameReader::Result r = reader.next(&frame);
            if (r == FrameReader::Result::NeedMore)
                break;
            if (r == FrameReader::Result::Oversized)
                continue;
            // A whole frame: start byte, the length it announces, within the limit.
            check(frame.size() >= Message::kFrameOverhead && quint8(frame.at(0)) == Message::kHead);
            const quint32 len = qFromBigEndian<quint32>(frame.constData() + 4);
            check(len <= maxPayload && qint64(frame.size()) == qint64(len) + Message::kFrameOverhead);
            exercise(frame);
        }
        // Only bytes that came in are kept: at most a partial frame.
        check(reader.buffered() <= int(maxPayload) + Message::kFrameOverhead);
        if (reader.partial())
            check(reader.missing() > 0 && reader.expired(now + 31000, 30000));
    }
    return 0;
}
