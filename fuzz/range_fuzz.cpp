// Fuzz entry for the white-list range parser: every line of the input is
// read as an IP white-list line, as an address field, as a port field and as
// an allowed-port line, and the whole input as one IP white list; what comes
// back must keep the parser's bounds.
// A failed bound aborts, so the fuzzer reports it.
#include "share/rangeparser.h"

#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void checkAddress(const AddressField &f)
{
    if (!f.ok()) {
        check(f.count() == 0 && f.addresses().isEmpty());
        return;
    }
    check(f.first <= f.last);
    check(f.count() >= 1 && f.count() <= kMaxAddressRange);
    check(f.first == f.last || f.last != 0xFFFFFFFFu);
    const QStringList all = f.addresses();
    check(quint32(all.size()) == f.count());
    for (const QString &a : all)
        check(isValidIp(a));
}

void checkPort(const PortField &f)
{
    if (!f.ok()) {
        check(f.from == 0 && f.to == 0 && !f.everyPort());
        return;
    }
    check(f.first() <= f.lastPort());
    // Every port only from the forms that mean it.
    if (f.everyPort())
        check(f.text.isEmpty() || f.text.split(QLatin1Char('-')).at(0).toUInt() == 0u);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const IpRuleLine r = parseIpRuleLine(line);
        if (r.ok()) {
            check(r.proto == QLatin1String("tcp") || r.proto == QLatin1String("udp"));
            check(r.fields >= 3);
            checkAddress(r.address);
            checkPort(r.port);
            check(r.address.ok() && r.port.ok());
        }
        checkAddress(parseAddressField(line));
        checkPort(parsePortField(line));
        const PortListLine p = parsePortListLine(line);
        if (p.ok())
            check(p.first <= p.last && p.fields >= 2);
        else
            check(p.first == 0 && p.last == 0);
        quint32 v = 0;
        if (ipValue(line, &v))
            check(isValidIp(ipText(v)));
    }
    // The whole list within its bound: the lines kept are rule lines whose
    // addresses add up to the count given, never past the bound.
    const IpWhiteListText list = readIpWhiteList(text);
    check(list.rules.size() == list.lines.size());
    quint64 total = 0;
    for (const IpRuleLine &r : list.rules) {
        check(r.ok());
        total += r.address.count();
    }
    check(total == list.addresses && total <= kMaxWhiteListAddresses);
    check((list.overBound > 0) == (list.firstOverBound > 0));
    return 0;
}
