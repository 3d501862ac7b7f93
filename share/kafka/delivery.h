#pragma once
// Delivery reports of the producer, matched to the messages of one batch.
//
// Each produced message carries the batch number and its index in the batch
// as its opaque value; a report of an earlier batch (a message that was
// already given up and stored) is ignored, so it can never be taken for a
// message of the current one.
#include <QVector>
#include <librdkafka/rdkafkacpp.h>

class DeliveryTracker : public RdKafka::DeliveryReportCb
{
public:
    // Starts a batch of count messages, all waiting for their report.
    void begin(int count);
    // The opaque value to produce message index with.
    void *opaque(int index) const;
    // Records the outcome of a message that did not reach the producer.
    void fail(int index, RdKafka::ErrorCode err);

    bool isPending(int index) const;
    int pendingCount() const { return mPending; }
    // The outcome: ERR_NO_ERROR once the broker acknowledged the message.
    RdKafka::ErrorCode result(int index) const;

    // Called by the client library from poll and flush on the producing thread.
    void dr_cb(RdKafka::Message &message) override;

private:
    void settle(int index, RdKafka::ErrorCode err);

    quint32 mBatch = 0;
    QVector<int> mResults;
    int mPending = 0;
};

// An error that no retry can mend (the message is too large, the topic name
// can never be accepted): the message is set aside instead of blocking the
// messages behind it.
bool isPermanentDeliveryError(RdKafka::ErrorCode err);
