/*
 * Matches the producer's delivery reports to the messages of the current batch. begin raises the
 * batch number and marks every slot pending. opaque packs the batch and the index into the value a
 * message is produced with. dr_cb unpacks that value and drops reports of any other batch. settle
 * records an outcome and counts down mPending.
 */
#include "share/kafka/delivery.h"

#include <cstdint>

namespace {
// The opaque value holds the batch in its high and the index in its low half.
static_assert(sizeof(void *) >= sizeof(quint64), "batch and index share one pointer-sized opaque value");
const int kPendingResult = INT32_MIN;
} // namespace

void DeliveryTracker::begin(int count)
{
    ++mBatch;
    mResults.fill(kPendingResult, count);
    mPending = count;
}

void *DeliveryTracker::opaque(int index) const
{
    const quint64 value = (quint64(mBatch) << 32) | quint32(index);
    return reinterpret_cast<void *>(quintptr(value));
}

void DeliveryTracker::fail(int index, RdKafka::ErrorCode err)
{
    // ERR_NO_ERROR becomes ERR__FAIL, so a message that never reached the producer cannot read as
    // acknowledged.
    settle(index, err == RdKafka::ERR_NO_ERROR ? RdKafka::ERR__FAIL : err);
}

bool DeliveryTracker::isPending(int index) const
{
    return index >= 0 && index < mResults.size() && mResults.at(index) == kPendingResult;
}

RdKafka::ErrorCode DeliveryTracker::result(int index) const
{
    if (index < 0 || index >= mResults.size() || mResults.at(index) == kPendingResult)
        return RdKafka::ERR__TIMED_OUT;
    return RdKafka::ErrorCode(mResults.at(index));
}

void DeliveryTracker::dr_cb(RdKafka::Message &message)
{
    const quint64 value = quint64(quintptr(message.msg_opaque()));
    if (quint32(value >> 32) != mBatch)
        return;
    settle(int(quint32(value)), message.err());
}

void DeliveryTracker::settle(int index, RdKafka::ErrorCode err)
{
    // Only the first outcome counts: a repeated report or an index out of range changes neither
    // the slot nor mPending.
    if (!isPending(index))
        return;
    mResults[index] = int(err);
    --mPending;
}

bool isPermanentDeliveryError(RdKafka::ErrorCode err)
{
    switch (err) {
    case RdKafka::ERR_MSG_SIZE_TOO_LARGE:
    case RdKafka::ERR_INVALID_MSG_SIZE:
    case RdKafka::ERR_RECORD_LIST_TOO_LARGE:
    case RdKafka::ERR_TOPIC_EXCEPTION:
    case RdKafka::ERR__INVALID_ARG:
        return true;
    default:
        return false;
    }
}
