#include "daemon/frame/ttycommand.h"

#include <QDir>
#include <QHostInfo>
#include <QSysInfo>

#include <cstring>

namespace {
constexpr char ESC = 0x1B;
constexpr char BS = 0x08;
constexpr char LF = 0x0A;
constexpr char CR = 0x0D;

// Final bytes that end a control sequence.
bool isSequenceEnd(char c)
{
    switch (c) {
    case 'm': case 'l': case 'A': case 'B': case 'C': case 'D': case 'H':
    case 'K': case 's': case 'u': case 'h': case 'J': case '>':
        return true;
    default:
        return false;
    }
}

QString promptPattern(const QString &user, const QString &host)
{
    // Names come from folder names and the host name: they are matched as
    // literal text, never as pattern syntax.
    return QStringLiteral("\\[%1@%2 .*\\][#$]")
        .arg(QRegularExpression::escape(user), QRegularExpression::escape(host));
}
} // namespace

TtyCommandExtractor::TtyCommandExtractor() : homeDir(QStringLiteral("/home/")) {}

void TtyCommandExtractor::setHostNames(const QString &machineHostName, const QString &localHostName)
{
    machineHostOverride = machineHostName;
    localHostOverride = localHostName;
}

QString TtyCommandExtractor::bytesToText(const QByteArray &bytes)
{
    const void *nul = std::memchr(bytes.constData(), 0, size_t(bytes.size()));
    const int len = nul ? int(static_cast<const char *>(nul) - bytes.constData()) : bytes.size();
    return QString::fromUtf8(bytes.constData(), len);
}

void TtyCommandExtractor::updatePrompts()
{
    QStringList users{QStringLiteral("root")};
    QDir home(homeDir);
    if (home.exists())
        users += home.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);

    const QString host = machineHostOverride.isEmpty() ? QSysInfo::machineHostName() : machineHostOverride;
    const QString localHost = localHostOverride.isEmpty() ? QHostInfo::localHostName() : localHostOverride;
    const int dot = host.indexOf(QLatin1Char('.'));

    QStringList texts;
    texts.reserve(users.size() * 2 + 2);
    for (const QString &user : qAsConst(users)) {
        texts << promptPattern(user, host);
        if (dot >= 0)
            texts << promptPattern(user, host.left(dot));
    }
    texts << QStringLiteral("\\[root@localhost .*\\][#$]");
    texts << QRegularExpression::escape(localHost) + QStringLiteral(":/.*> ");

    if (texts == patternTexts)
        return; // unchanged: keep the compiled expressions
    patternTexts = texts;
    patterns.clear();
    patterns.reserve(texts.size());
    for (const QString &t : qAsConst(texts)) {
        QRegularExpression re(t);
        re.optimize();
        patterns.append(re);
    }
    ++compiles;
}

int TtyCommandExtractor::firstMatching(const QString &text) const
{
    for (int i = 0; i < patterns.size(); ++i) {
        const QRegularExpression &re = patterns.at(i);
        if (re.isValid() && re.match(text).hasMatch())
            return i;
    }
    return -1;
}

QString TtyCommandExtractor::matchPrompt(const QString &text) const
{
    for (const QRegularExpression &re : patterns) {
        if (!re.isValid())
            continue;
        const QRegularExpressionMatch m = re.match(text);
        if (m.hasMatch())
            return m.captured(0);
    }
    return QString();
}

QString TtyCommandExtractor::matchPromptPattern(const QString &text) const
{
    const int i = firstMatching(text);
    return i < 0 ? QString() : patternTexts.at(i);
}

void TtyCommandExtractor::stripEscapes(QByteArray &data)
{
    const int n = data.size();
    const char *d = data.constData();

    // Pass 1: control sequences and control bytes.
    QByteArray first;
    first.reserve(n);
    bool inSequence = false;
    for (int i = 0; i < n;) {
        const char c = d[i];
        const bool last = i == n - 1;
        if (!last && c == ESC && d[i + 1] == '>') {
            i += 2;
            continue;
        }
        if (inSequence) {
            if (isSequenceEnd(c))
                inSequence = false;
            ++i;
            continue;
        }
        if (last) {
            first.append(c);
            ++i;
            continue;
        }
        if (c == ESC && d[i + 1] == '[') {
            inSequence = true; // the '[' is dropped as part of the sequence
            ++i;
            continue;
        }
        if (c == ESC && d[i + 1] == '(' && i + 2 < n && d[i + 2] == 'B') {
            i += 3;
            continue;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == 0 || c == LF || c == CR || c == BS || u >= 0x20)
            first.append(c);
        ++i;
    }

    // Pass 2: drop U+25BD (E2 96 BD); the last byte is never copied.
    const int m = first.size();
    const char *f = first.constData();
    QByteArray second;
    second.reserve(m);
    for (int i = 0; i + 1 < m;) {
        if (i + 2 < m && f[i] == '\xE2' && f[i + 1] == '\x96' && f[i + 2] == '\xBD') {
            i += 3;
            continue;
        }
        second.append(f[i]);
        ++i;
    }

    // Pass 3: each backspace removes itself and the byte before it. Done as a
    // stack in one pass; the byte before the first remaining backspace is never
    // a backspace, so this equals removing the first backspace again and again.
    QByteArray out;
    out.reserve(second.size());
    for (char c : qAsConst(second)) {
        if (c == BS) {
            if (!out.isEmpty())
                out.chop(1);
        } else {
            out.append(c);
        }
    }
    data = out;
}

void TtyCommandExtractor::cut(QString &text) const
{
    if (maxLength >= 0 && text.size() > maxLength)
        text.truncate(maxLength);
}

quint64 TtyCommandExtractor::terminalKey(qint32 sid, qint32 pid)
{
    return (quint64(quint32(sid)) << 32) | quint32(pid);
}

QByteArray TtyCommandExtractor::carried(qint32 sid, qint32 pid) const
{
    return carry.value(terminalKey(sid, pid)).bytes;
}

void TtyCommandExtractor::keepCarry(quint64 key, const QByteArray &bytes)
{
    if (carry.size() >= kMaxCarryTerminals && !carry.contains(key)) {
        auto oldest = carry.begin();
        for (auto it = carry.begin(); it != carry.end(); ++it)
            if (it->lastUse < oldest->lastUse)
                oldest = it;
        carry.erase(oldest);
    }
    Carry &c = carry[key];
    c.bytes = bytes.size() > kMaxCarryBytes ? bytes.right(kMaxCarryBytes) : bytes;
    c.lastUse = ++useCounter;
}

QStringList TtyCommandExtractor::splitCommands(const QByteArray &data, qint32 pid, qint32 kind, qint32 sid)
{
    if (kind == 1) {
        QString text = bytesToText(data.trimmed());
        cut(text);
        return QStringList{text};
    }

    const quint64 key = terminalKey(sid, pid);
    QByteArray joined = carry.take(key).bytes;
    joined.append(data);
    QString text = bytesToText(joined);

    const QString prompt = matchPrompt(text);
    if (prompt.isEmpty()) {
        if (maxLength >= 0 && text.size() < maxLength) {
            keepCarry(key, data);
            return QStringList();
        }
        return QStringList{text};
    }

    const int before = firstMatching(text);
    text.replace(QStringLiteral("\r\r\n"), QStringLiteral("\r\n"));
    int which = firstMatching(text);
    if (which < 0)
        which = before;

    QStringList commands;
    const QStringList pieces = text.split(patterns.at(which), Qt::KeepEmptyParts);
    for (const QString &p : pieces) {
        QString piece = p.trimmed();
        if (piece.isEmpty())
            continue;
        const int title = piece.indexOf(QLatin1String("]0;"));
        if (title >= 0)
            piece.truncate(title);
        QString command = prompt + QLatin1Char(' ') + piece;
        cut(command);
        commands << command.trimmed();
    }
    return commands;
}
