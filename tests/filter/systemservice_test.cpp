// SystemServiceFilter on hand-made SERVICE_START records.
#include "daemon/filter/systemservice.h"
#include "filter/accountcmdfixture.h"

#include <gtest/gtest.h>

using namespace accountcmd;

namespace {

// A record as the service manager writes it.
AuditRecord service(const QString &type, const QString &unit, const QString &res = QStringLiteral("success"))
{
    // Every field except unit and res is fixed, so the cases below differ only in record type,
    // unit and result.
    return record(type, {f("pid", "1"), f("uid", "0", "root"), f("unit", unit), f("comm", "\"systemd\"", "systemd"),
                         f("exe", "\"/usr/lib/systemd/systemd\"", "/usr/lib/systemd/systemd"), f("res", res)});
}

// Shorthand for the record the filter looks for; only the failed-start case passes a result.
AuditRecord start(const QString &unit, const QString &res = QStringLiteral("success"))
{
    return service(QStringLiteral("SERVICE_START"), unit, res);
}

// Members are built in declaration order, so host and config exist before the filter on channel 0
// is made.
class ServiceFilterTest : public ::testing::Test
{
protected:
    HostIdentity host;
    Config config{0};
    SystemServiceFilter filter{0};
};

TEST_F(ServiceFilterTest, ListedUnitThatStartedIsReported)
{
    // Matching is on whole, case-sensitive unit names: sshd-keygen and SSHD are not taken for
    // sshd.
    filter.setServiceList(QStringLiteral("crond,sshd"));
    const struct {
        const char *what;
        AuditEvent ev;
        const char *unit; // null: nothing stored
    } cases[] = {
        {"listed", event({start("sshd")}), "sshd"},
        {"name only contains a listed one", event({start("sshd-keygen")}), nullptr},
        {"differs in case", event({start("SSHD")}), nullptr},
        {"not listed", event({start("cups")}), nullptr},
        {"start failed", event({start("sshd", "failed")}), nullptr},
        {"a stop", event({service("SERVICE_STOP", "sshd")}), nullptr},
        {"start after another record", event({service("SERVICE_STOP", "cups"), start("crond")}), "crond"},
        {"only the first start counts", event({start("cups"), start("sshd")}), nullptr},
        {"no unit", event({record("SERVICE_START", {f("res", "success")})}), nullptr},
        {"no records", AuditEvent(1), nullptr},
    };
    // One filter serves every case, and fetch empties its queue, so a record stored in one case
    // cannot show in the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        AuditEvent ev = c.ev;
        // filter returns true exactly when this event stored a record.
        EXPECT_EQ(filter.filter(&ev), c.unit != nullptr);
        const QList<QByteArray> out = filter.fetch();
        if (!c.unit) {
            // value(0) prints an empty string when the queue is empty and the stray record
            // otherwise.
            EXPECT_TRUE(out.isEmpty()) << out.value(0).constData();
            continue;
        }
        ASSERT_EQ(out.size(), 1);
        expectAlarm(out.at(0), 2, kAddressForm, 5, 40, {c.unit, "1"});
    }
    EXPECT_FALSE(filter.filter(nullptr));
}

TEST_F(ServiceFilterTest, ChannelChoosesTheHostForm)
{
    // The same event goes through a channel-0 and a channel-1 filter; only the host field of the
    // two records differs.
    SystemServiceFilter device(1);
    filter.setServiceList(QStringLiteral("sshd"));
    device.setServiceList(QStringLiteral("sshd"));
    AuditEvent ev = event({start("sshd")});
    ASSERT_TRUE(filter.filter(&ev));
    ASSERT_TRUE(device.filter(&ev));
    expectAlarm(filter.fetch().value(0), 2, kAddressForm, 5, 40, {"sshd", "1"});
    expectAlarm(device.fetch().value(0), 2, kHostName, 5, 40, {"sshd", "1"});
}

TEST(ServiceFilterList, CommaListAndAppend)
{
    SystemServiceFilter f(0);
    EXPECT_TRUE(f.getServices().isEmpty());
    // Empty pieces are dropped, but spaces are kept and duplicates stay, as the next call shows.
    f.setServiceList(QStringLiteral("sshd,,crond"));
    EXPECT_EQ(f.getServices(), QStringList({"sshd", "crond"}));
    f.setServiceList(QStringLiteral("a, b,a"));
    EXPECT_EQ(f.getServices(), QStringList({"a", " b", "a"}));
    f.setServiceList(QString());
    EXPECT_TRUE(f.getServices().isEmpty());
    // addService appends without checking, so an empty name and a repeat both land in the list.
    f.addService(QStringLiteral("sshd"));
    f.addService(QString());
    f.addService(QStringLiteral("sshd"));
    EXPECT_EQ(f.getServices(), QStringList({"sshd", "", "sshd"}));
}

} // namespace
