#include "daemon/filter/linkfilter.h"

#include <QFile>
#include <csignal>

#include "daemon/session/sessionpaths.h"
#include "daemon/session/tcpparser.h"
#include "share/common.h"
#include "share/gbt31992.h"
#include "share/log.h"
#include "share/pidkill.h"

namespace {

const char kIptables[] = "iptables";
const char kIptablesRestore[] = "iptables-restore";

QString commandLine(const QStringList &args)
{
    return QLatin1String(kIptables) + QLatin1Char(' ') + args.join(QLatin1Char(' '));
}

// The input of an iptables-restore run that appends the "-A" lines to the
// filter table.
QByteArray restoreInput(const QList<QByteArray> &lines)
{
    QByteArray input("*filter\n");
    for (const QByteArray &line : lines) {
        input += line;
        input += '\n';
    }
    input += "COMMIT\n";
    return input;
}

} // namespace

LinkFilter::LinkFilter() { setInterval(10); }

void LinkFilter::setcutoff(bool on) { cutoffOn = on; }

void LinkFilter::setCommandTimeout(int seconds) { timeoutSec = seconds > 0 ? seconds : 30; }

void LinkFilter::addRules(const QString &text) { whiteList.addRules(text); }

void LinkFilter::addIpList(const QString &text) { whiteList.addIpList(text); }

void LinkFilter::show() const { whiteList.show(); }

int LinkFilter::runIptables(const QStringList &args, QString *output)
{
    const CommandResult r = runCommand(QLatin1String(kIptables), args, timeoutSec, true);
    if (output)
        *output = QString::fromLocal8Bit(r.stdOut + r.stdErr);
    const QByteArray cmd = commandLine(args).toLocal8Bit();
    if (!r.started) {
        LOG_E("%s: cannot run\n", cmd.constData());
        return -1;
    }
    if (r.timedOut) {
        LOG_E("%s: no end after %d s, stopped\n", cmd.constData(), timeoutSec);
        return -1;
    }
    if (r.outputCut) {
        LOG_E("%s: too much output, stopped\n", cmd.constData());
        return -1;
    }
    return r.exitCode;
}

void LinkFilter::clear()
{
    whiteList.clear();
    // Whether or not the flush works, no DROP rule is counted on any more:
    // at worst one is appended twice.
    dropRules.clear();
    QString out;
    const int rc = runIptables({QStringLiteral("-F")}, &out);
    if (rc != 0) {
        const QByteArray o = out.toLocal8Bit();
        LOG_E("iptables -F failed (exit code %d): %s\n", rc, o.constData());
    }
}

bool LinkFilter::ruleWords(const QString &proto, const QString &ip, quint16 from, quint16 to, const QString &target,
                           bool output, QStringList *words)
{
    if (to != 0 && to < from)
        return false;
    // Only the words this filter writes ever reach iptables.
    quint32 address = 0;
    const bool anyAddress = ip == QLatin1String("0");
    if ((proto != QLatin1String("tcp") && proto != QLatin1String("udp")) ||
        (target != QLatin1String("ACCEPT") && target != QLatin1String("DROP")) ||
        (!anyAddress && !ipValue(ip, &address))) {
        const QByteArray p = proto.left(16).toLocal8Bit(), i = ip.left(64).toLocal8Bit(),
                         t = target.left(16).toLocal8Bit();
        LOG_E("no rule for '%s' '%s' '%s': not a protocol, address or target of the white list\n", p.constData(),
              i.constData(), t.constData());
        return false;
    }

    const bool single = to == from || (from != 0 && to == 0);
    const QString ports = single ? QString::number(from) : QString::number(from) + QLatin1Char(':') + QString::number(to);
    *words = QStringList{output ? QStringLiteral("OUTPUT") : QStringLiteral("INPUT"), QStringLiteral("-p"), proto,
                         QStringLiteral("--dport"), ports};
    // The remote address is the source of what comes in and the destination
    // of what goes out; "0" is every address, so it takes no address match.
    // The address goes in its plain dotted form: "010" would be read as
    // octal by iptables.
    if (!anyAddress)
        *words << (output ? QStringLiteral("-d") : QStringLiteral("-s")) << ipText(address);
    *words << QStringLiteral("-j") << target;
    return true;
}

QByteArray LinkFilter::generateAddRule(const QString &proto, const QString &ip, quint16 from, quint16 to,
                                        const QString &target, bool output)
{
    QStringList words;
    if (!ruleWords(proto, ip, from, to, target, output, &words))
        return QByteArray();
    return "-A " + words.join(QLatin1Char(' ')).toLatin1();
}

QByteArray LinkFilter::acceptRules(int *count) const
{
    // One "-A" line per range and chain, OUTPUT before INPUT, in the order
    // the rules and their ranges come; a range repeated in a rule (which
    // never changes what it allows) is written once.
    QList<QByteArray> lines;
    QSet<QByteArray> written;
    const QList<IpRule> rules = whiteList.allRules();
    for (const IpRule &rule : rules) {
        // No ranges allows every port.
        const QList<PortRange> ranges = rule.ports.isEmpty() ? QList<PortRange>{PortRange{0, 65535}} : rule.ports;
        for (const PortRange &r : ranges) {
            for (const bool output : {true, false}) {
                const QByteArray line =
                    generateAddRule(rule.proto, rule.ip, r.from, r.to, QStringLiteral("ACCEPT"), output);
                if (line.isEmpty() || written.contains(line))
                    continue;
                written.insert(line);
                lines.append(line);
            }
        }
    }
    if (count)
        *count = lines.size();
    return restoreInput(lines);
}

bool LinkFilter::restore(const QByteArray &input, int count, const char *target)
{
    const QStringList args{QStringLiteral("--noflush")};
    const CommandResult r = runCommandWithInput(QLatin1String(kIptablesRestore), args, input, timeoutSec, true);
    const QByteArray errors = r.stdErr.left(1024);
    if (!r.started) {
        LOG_E("%s --noflush: cannot run, %d %s rules not installed\n", kIptablesRestore, count, target);
        return false;
    }
    if (r.timedOut) {
        LOG_E("%s --noflush: no end after %d s, stopped; %d %s rules not installed\n", kIptablesRestore, timeoutSec,
              count, target);
        return false;
    }
    if (r.exitCode != 0) {
        LOG_E("%s --noflush failed (exit code %d), %d %s rules not installed: %s\n", kIptablesRestore, r.exitCode,
              count, target, errors.constData());
        return false;
    }
    LOG_I("%s --noflush: %d %s rules installed\n", kIptablesRestore, count, target);
    return true;
}

bool LinkFilter::apply()
{
    if (!cutoffOn)
        return true;
    int count = 0;
    const QByteArray script = acceptRules(&count);
    if (count == 0)
        return true;
    // The table was flushed at the same reload: the rules are appended in
    // one run, without a check each, and land together or not at all.
    return restore(script, count, "ACCEPT");
}

void LinkFilter::installDropRules(const QList<QByteArray> &rules)
{
    // Recorded only after a run that ended well; otherwise the next pass
    // appends them again. (A run stopped at the time limit after its commit
    // leaves copies that the flush at the next reload takes with them.)
    if (!restore(restoreInput(rules), rules.size(), "DROP"))
        return;
    for (const QByteArray &rule : rules) {
        dropRules.insert(rule);
        LOG_I("%s --noflush: %s\n", kIptablesRestore, rule.constData());
    }
}

bool LinkFilter::dropRuleNeeded(const QByteArray &rule, const QString &text, bool establishedNow) const
{
    if (!dropRules.contains(rule))
        return true;
    // A rule appended before: only a TCP connection established since the
    // last pass shows that it is gone (see the header).
    if (!establishedNow || established.contains(text))
        return false;
    const QByteArray t = text.toLocal8Bit();
    LOG_I("tcp %s established past its DROP rule: the rule is appended again\n", t.constData());
    return true;
}

bool LinkFilter::isIncoming(const LinkInfo &link) { return link.localPort < link.foreignPort; }

QString LinkFilter::connectionText(const LinkInfo &link)
{
    const bool in = isIncoming(link);
    const QString &srcAddr = in ? link.foreignAddr : link.localAddr;
    const QString &dstAddr = in ? link.localAddr : link.foreignAddr;
    const quint16 srcPort = in ? link.foreignPort : link.localPort;
    const quint16 dstPort = in ? link.localPort : link.foreignPort;
    QString text;
    text.reserve(srcAddr.size() + dstAddr.size() + 16);
    text += srcAddr;
    text += QLatin1Char(' ');
    text += QString::number(srcPort);
    text += QLatin1Char(' ');
    text += dstAddr;
    text += QLatin1Char(' ');
    text += QString::number(dstPort);
    return text;
}

bool LinkFilter::filter(void *data)
{
    if (!data)
        return false;
    const QList<LinkInfo> &links = *static_cast<const QList<LinkInfo> *>(data);
    struct Owner
    {
        const LinkInfo *link;
        QString text;
    };
    QSet<QString> seen;
    QList<Owner> owners;        // killed once the pass's rules went in
    QList<QByteArray> newRules; // DROP rules to append, in the order met, each once
    QSet<QByteArray> newRuleSet;
    QSet<QString> establishedNow;
    bool result = false;
    for (const LinkInfo &link : links) {
        // The port that the drop rule would name decides: the local service
        // of an incoming connection, the remote service of an outgoing one
        // (never the ephemeral port of the client end).
        const bool incoming = isIncoming(link);
        const quint16 port = incoming ? link.localPort : link.foreignPort;
        // A refusal stays a refusal while it lasts: the repeat window of
        // IpWhiteList::check is not asked here.
        if (whiteList.allows(link.proto, link.foreignAddr, port))
            continue;
        const QString text = connectionText(link);
        seen.insert(text);
        if (!reported.contains(text)) {
            reported.insert(text);
            AlarmCode kind = AlarmCodes::IpNotWhiteListed;
            kind.form = resolveHostForm(kind.form);
            QStringList fields;
            if (kind.form == HostForm::Name)
                fields << link.proto;
            fields << text;
            store(alarmRecordBytes(kind, fields));
        }
        if (cutoffOn) {
            // The agent's own connection is never blocked: a DROP rule would
            // cut it off as surely as a kill.
            if (isAgentPid(parsePidText(link.pid))) {
                if (!spared.contains(text)) {
                    spared.insert(text);
                    const QByteArray t = text.toLocal8Bit(), p = link.proto.toLocal8Bit();
                    LOG_I("%s %s: the agent's own connection, not cut off\n", p.constData(), t.constData());
                }
            } else {
                const bool through =
                    link.proto == QLatin1String("tcp") && link.state == QLatin1String("ESTABLISHED");
                if (through)
                    establishedNow.insert(text);
                const QByteArray rule =
                    generateAddRule(link.proto, link.foreignAddr, port, 0, QStringLiteral("DROP"), !incoming);
                if (!rule.isEmpty() && !newRuleSet.contains(rule) && dropRuleNeeded(rule, text, through)) {
                    newRuleSet.insert(rule);
                    newRules.append(rule);
                }
                owners.append(Owner{&link, text});
            }
        }
        result = true;
    }
    reported.intersect(seen);
    spared.intersect(seen);
    established = establishedNow;

    if (!newRules.isEmpty())
        installDropRules(newRules);
    for (const Owner &o : qAsConst(owners)) {
        const LinkInfo &link = *o.link;
        killIfStillOurs(
            link.pid, SIGKILL, [&link](pid_t pid) { return holdsSocket(pid, socketInodes(link)); },
            QStringLiteral("owner of %1 %2").arg(link.proto, o.text));
    }
    return result;
}

QStringList LinkFilter::socketInodes(const LinkInfo &link)
{
    QStringList inodes;
    const QString table = link.proto == QLatin1String("udp") ? QStringLiteral("udp") : QStringLiteral("tcp");
    QFile f(sessionpaths::procRoot() + QStringLiteral("/thread-self/net/") + table);
    if (!f.open(QIODevice::ReadOnly)) {
        const QByteArray path = f.fileName().toLocal8Bit();
        LOG_E("cannot read %s\n", path.constData());
        return inodes;
    }
    const QString localPort = QString::number(link.localPort);
    const QString foreignPort = QString::number(link.foreignPort);
    QByteArray raw;
    sessionpaths::readLineBounded(f, sessionpaths::kLineMax, &raw); // column header
    while (sessionpaths::readLineBounded(f, sessionpaths::kLineMax, &raw)) {
        const QList<QByteArray> parts = raw.simplified().split(' ');
        if (parts.size() < 10)
            continue;
        const QList<QByteArray> local = parts.at(1).split(':');
        const QList<QByteArray> remote = parts.at(2).split(':');
        if (local.size() != 2 || remote.size() != 2)
            continue;
        const QString inode = QString::fromLatin1(parts.at(9));
        if (inode == QLatin1String("0") || !sessionpaths::isDecimal(inode))
            continue;
        if (TcpParser::hexToPort(QString::fromLatin1(local.at(1))) != localPort ||
            TcpParser::hexToPort(QString::fromLatin1(remote.at(1))) != foreignPort ||
            TcpParser::hexToIp(QString::fromLatin1(local.at(0))) != link.localAddr ||
            TcpParser::hexToIp(QString::fromLatin1(remote.at(0))) != link.foreignAddr)
            continue;
        inodes.append(inode);
    }
    return inodes;
}

bool LinkFilter::holdsSocket(pid_t pid, const QStringList &inodes)
{
    if (inodes.isEmpty())
        return false;
    const QStringList held = TcpParser(QString::number(pid)).getSocketInodes();
    for (const QString &i : held)
        if (inodes.contains(i))
            return true;
    return false;
}
