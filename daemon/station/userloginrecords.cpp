/*
 * Builds the binary session records. Each builder fills a zero-initialised packed struct, sets the
 * type byte and its fields, writes any name through putName, and returns the struct's bytes at its
 * sizeof size through toBytes. Because every struct starts zeroed, fields a builder does not set
 * go out as zeros, such as reserved bytes or the unused link blocks of type 0. Two private helpers
 * share layouts: localUser serves types 12 and 24, and remoteFailure serves types 22 and 25, with
 * the account field size as its template argument.
 */
#include "daemon/station/userloginrecords.h"

#include "share/common.h"

namespace loginrecord {

namespace {

QByteArray localUser(uint8_t type, uint32_t hostIp, int64_t time, const QString &user)
{
    LocalUserRecord r{};
    r.type = type;
    r.hostIp = hostIp;
    r.time = time;
    putName(r.user, user);
    return toBytes(r);
}

template <size_t N>
QByteArray remoteFailure(uint8_t type, uint32_t peerIp, uint16_t port, uint32_t hostIp, int64_t now,
                         const QString &account)
{
    RemoteFailureRecord<N> r{};
    r.type = type;
    r.peerIp = peerIp;
    // Port 0 for SSH failures, kX11DisplayPort for remote X11 ones.
    r.port = port;
    r.hostIp = hostIp;
    r.time = now;
    putName(r.account, account);
    return toBytes(r);
}

} // namespace

bool putName(char *field, size_t size, const QString &name)
{
    // A null or zero-size field stores nothing and reports failure.
    if (!field || size == 0)
        return false;
    // Cleared first, so neither a shorter name nor one that does not fit leaves earlier bytes
    // behind.
    std::memset(field, 0, size);
    // Length counts UTF-8 bytes, not characters: 11 three-byte characters need 33 bytes, more than
    // the 31 a 32-byte field can take, so that field stays zero.
    const QByteArray utf8 = name.toUtf8();
    // The last byte always stays zero; a name that needs it is not cut but
    // left out (datacpy zero-fills a field that is too small), so a receiver
    // never sees half a name.
    return datacpy(field, int(size - 1), utf8.constData(), utf8.size()) == 0;
}

QByteArray sshConnection(const LinkAddr &link, int64_t sessionTime, int32_t pid, const QString &user)
{
    SshLoginInfo r{};
    r.type = SshConnection;
    // Only the connection block is filled; sshSession and x11Session stay zero.
    r.connection = linkBlock(link, sessionTime);
    r.pid = pid;
    putName(r.user, user);
    return toBytes(r);
}

QByteArray sshLogin(const LinkAddr &link, int64_t sessionTime, const QString &user)
{
    SshLoginRecord r{};
    r.type = SshLogin;
    r.link = linkBlock(link, sessionTime);
    putName(r.user, user);
    return toBytes(r);
}

QByteArray x11Login(const LinkAddr &link, int64_t sessionTime, int32_t pid, const QString &user)
{
    X11LoginRecord r{};
    r.type = X11Login;
    r.link = linkBlock(link, sessionTime);
    r.pid = pid;
    putName(r.user, user);
    return toBytes(r);
}

QByteArray localLogin(uint32_t hostIp, int64_t sessionTime, const QString &user)
{
    return localUser(LocalLogin, hostIp, sessionTime, user);
}

QByteArray sshLogout(const LinkAddr &link, int64_t sessionTime)
{
    LinkRecord r{};
    r.type = SshLogout;
    r.link = linkBlock(link, sessionTime);
    return toBytes(r);
}

QByteArray x11Logout(const LinkAddr &link, int64_t sessionTime, int64_t logoutTime)
{
    X11LogoutRecord r{};
    r.type = X11Logout;
    r.link = linkBlock(link, sessionTime);
    r.logoutTime = logoutTime;
    return toBytes(r);
}

QByteArray localLogout(uint32_t hostIp, int64_t startTime, int64_t endTime, const QString &user)
{
    LocalLogoutRecord r{};
    r.type = LocalLogout;
    r.hostIp = hostIp;
    r.startTime = startTime;
    r.endTime = endTime;
    putName(r.user, user);
    return toBytes(r);
}

QByteArray sshFailure(uint32_t peerIp, uint32_t hostIp, int64_t now, const QString &account)
{
    // 256-byte account field and port 0.
    return remoteFailure<256>(SshLoginFailure, peerIp, 0, hostIp, now, account);
}

QByteArray x11Failure(uint32_t displayIp, uint32_t hostIp, int64_t now, const QString &account)
{
    return remoteFailure<32>(X11LoginFailure, displayIp, kX11DisplayPort, hostIp, now, account);
}

QByteArray localFailure(uint32_t hostIp, int64_t now, const QString &user)
{
    // Same layout as a local log-in; the time is the failure time instead of the session start.
    return localUser(LocalLoginFailure, hostIp, now, user);
}

QByteArray linkActivity(uint8_t type, const LinkAddr &link, int64_t sessionTime)
{
    LinkRecord r{};
    r.type = type;
    r.link = linkBlock(link, sessionTime);
    return toBytes(r);
}

QByteArray localActivity(uint32_t hostIp, int64_t sessionTime)
{
    LocalActivityRecord r{};
    r.type = LocalActivity;
    r.hostIp = hostIp;
    r.time = sessionTime;
    return toBytes(r);
}

} // namespace loginrecord
