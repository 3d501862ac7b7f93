// Fuzz entry for the platform request layouts: every parser and every answer
// built from what it parsed, on any bytes. The first byte of the input
// selects the flags (time stamp needed or not); the rest is the payload as a
// Kafka message would carry it.
#include "daemon/station/messagei.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void operation(const QByteArray &payload)
{
    if (payload.isEmpty())
        return;
    const quint8 type = quint8(payload.at(0));
    // The minimum size is read even for types that have no fixed answer; the check below uses it
    // only for fixed-answer types.
    const int minimum = messagei::minimumSize(type);
    const QByteArray fixed = messagei::fixedAnswer(payload);
    // A fixed-answer type with at least its minimum size must give 38 bytes for type 0x56 and 42
    // for the others, with the type plus one first and 0xFF at index 37; any other type or a
    // shorter payload must give nothing.
    if (messagei::isFixedAnswerType(type) && payload.size() >= minimum)
        check(fixed.size() == (type == 0x56 ? 38 : 42) && quint8(fixed.at(0)) == type + 1 && quint8(fixed.at(37)) == 0xFF);
    else
        check(fixed.isEmpty());

    CutOffRequest cut;
    const bool cutOk = CutOffRequest::parse(payload, &cut);
    // Parsing must succeed exactly for types 0x80 and 0x84 with at least kMinSize bytes, whatever
    // the rest holds.
    check(cutOk == ((type == 0x80 || type == 0x84) && payload.size() >= CutOffRequest::kMinSize));
    if (cutOk) {
        check(cut.taskId.size() == messagei::kIdSize);
        CutOffAnswer a;
        a.type = quint8(cut.type + 1);
        a.taskId = cut.taskId;
        a.address = cut.address;
        const QByteArray b = a.toBytes();
        // The answer carries payload bytes 1 to 32 at the same place, and payload bytes 41 to 44
        // at answer bytes 35 to 38.
        check(b.size() == CutOffAnswer::kSize && b.mid(1, 32) == payload.mid(1, 32) && b.mid(35, 4) == payload.mid(41, 4));
    }

    RecoveryRequest rec;
    const bool recOk = RecoveryRequest::parse(payload, &rec);
    check(recOk == ((type == 0x82 || type == 0x86) && payload.size() >= RecoveryRequest::kMinSize));
    if (recOk) {
        RecoveryAnswer a;
        a.type = quint8(rec.type + 1);
        a.requestId = rec.requestId;
        a.taskId = rec.taskId;
        a.address = rec.address;
        const QByteArray b = a.toBytes();
        // Payload bytes 45 to 76 land at answer bytes 33 to 64, and payload bytes 41 to 44 at
        // answer bytes 67 to 70.
        check(b.size() == RecoveryAnswer::kSize && b.mid(33, 32) == payload.mid(45, 32) && b.mid(67, 4) == payload.mid(41, 4));
    }

    NetworkCutOffRequest net;
    const bool netOk = NetworkCutOffRequest::parse(payload, &net);
    check(netOk == (type == 0x8a && payload.size() >= NetworkCutOffRequest::kMinSize));
    if (netOk) {
        NetworkCutOffAnswer a;
        a.requestId = net.requestId;
        a.address = net.address;
        const QByteArray b = a.toBytes();
        // Byte 37 of the answer is always 1, and payload bytes 41 to 44 land at answer bytes 33 to
        // 36.
        check(b.size() == NetworkCutOffAnswer::kSize && b.at(37) == 1 && b.mid(33, 4) == payload.mid(41, 4));
    }

    QByteArray data, sig;
    // Splitting succeeds only when at least one byte is left before the signature.
    check(messagei::splitSignature(payload, &data, &sig) == (payload.size() > messagei::kSignatureSize));
}

void baseline(const QByteArray &payload, bool needTimestamp)
{
    BaselineRequest r;
    const BaselineRequest::Parse p = BaselineRequest::parse(payload, needTimestamp, &r);
    // Even a failed parse leaves a name field of the full kNameSize, which the refusal below
    // copies.
    check(r.nameField.size() == BaselineRequest::kNameSize);
    quint32 ts = 0;
    const bool hasTs = BaselineRequest::timestamp(payload, &ts);
    if (p == BaselineRequest::Parse::Ok) {
        check(payload.size() >= BaselineRequest::kParamOffset);
        check(r.parameter.size() <= payload.size() - BaselineRequest::kParamOffset);
        // Each byte of the name field may become at most three UTF-8 bytes of the name.
        check(r.name.toUtf8().size() <= BaselineRequest::kNameSize * 3);
        check(hasTs == r.hasTimestamp && (!hasTs || ts == r.timestampSec));
        if (needTimestamp)
            check(r.hasTimestamp);
    }
    // A refusal is built whatever the parse gave: a bare head with the name field at bytes 2 to
    // 51.
    BaselineAnswer refusal;
    refusal.nameField = r.nameField;
    const QByteArray b = refusal.toBytes();
    check(b.size() == BaselineAnswer::kHeadSize && b.mid(2, 50) == r.nameField);

    BaselineAnswer done;
    done.status = 0;
    done.nameField = r.name.toUtf8();
    done.result = r.parameter;
    const QByteArray d = done.toBytes();
    // A completed answer is its head followed by the parameter, so its length grows one for one
    // with the parameter.
    check(d.size() == BaselineAnswer::kHeadSize + r.parameter.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray payload(reinterpret_cast<const char *>(bytes + 1), int(size - 1));
    operation(payload);
    // Only the lowest bit of the first byte is used; it decides whether a time stamp is required.
    baseline(payload, (bytes[0] & 1) != 0);
    return 0;
}
