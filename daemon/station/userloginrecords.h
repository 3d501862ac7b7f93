#pragma once
// Binary session records of log-ins, log-outs, failed log-ins and link
// activity. Every record is a packed struct: built zero-filled at its exact
// size, type in byte 0, integers in host byte order, IPv4 addresses as 32-bit
// numbers with the first octet most significant, times as signed 64-bit
// local-time microseconds.
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace loginrecord {

enum Type : uint8_t {
    SshConnection = 0,
    SshLogin = 1,
    SshLogout = 4,
    SshActivity = 5,
    X11Login = 9,
    X11Logout = 11,
    LocalLogin = 12,
    LocalLogout = 15,
    X11Activity = 16,
    LocalActivity = 19,
    SshLoginFailure = 22,
    LocalLoginFailure = 24,
    X11LoginFailure = 25,
};

#pragma pack(push, 1)

// Source address and port, destination address, and a time: 18 bytes.
struct LinkBlock {
    uint32_t srcIp;
    uint16_t srcPort;
    uint32_t dstIp;
    int64_t time;
};

// Type 0: an SSH connection, with the session it came from (SSH or remote X11).
struct SshLoginInfo {
    uint8_t type;
    LinkBlock sshSession;
    LinkBlock connection;
    LinkBlock x11Session;
    int32_t pid;
    char user[256];
};

// Type 1. The user name starts at byte 20: byte 19 is reserved.
struct SshLoginRecord {
    uint8_t type;
    LinkBlock link;
    uint8_t reserved;
    char user[256];
    uint8_t reserved2[5];
};

// Type 9.
struct X11LoginRecord {
    uint8_t type;
    LinkBlock link;
    int32_t pid;
    char user[32];
};

// Types 12 (local log-in) and 24 (failed local log-in) share one layout.
struct LocalUserRecord {
    uint8_t type;
    uint32_t hostIp;
    int64_t time;
    char user[32];
};
using LocalLoginRecord = LocalUserRecord;
using LocalFailureRecord = LocalUserRecord;

// Type 4 (SSH log-out); the same layout serves types 5 and 16 (activity).
struct LinkRecord {
    uint8_t type;
    LinkBlock link;
};

// Type 11.
struct X11LogoutRecord {
    uint8_t type;
    LinkBlock link;
    int64_t logoutTime;
};

// Type 15.
struct LocalLogoutRecord {
    uint8_t type;
    uint32_t hostIp;
    int64_t startTime;
    int64_t endTime;
    char user[32];
};

// Types 22 (failed SSH log-in, peer address, 256-byte account) and 25
// (failed remote X11 log-in, display address, 32-byte account).
template <size_t AccountSize> struct RemoteFailureRecord {
    uint8_t type;
    uint32_t peerIp;
    uint16_t port;
    uint32_t hostIp;
    int64_t time;
    char account[AccountSize];
};
using SshFailureRecord = RemoteFailureRecord<256>;
using X11FailureRecord = RemoteFailureRecord<32>;

// Type 19.
struct LocalActivityRecord {
    uint8_t type;
    uint32_t hostIp;
    int64_t time;
};

#pragma pack(pop)

static_assert(sizeof(LinkBlock) == 18, "link block");
static_assert(offsetof(LinkBlock, srcPort) == 4 && offsetof(LinkBlock, dstIp) == 6 &&
                  offsetof(LinkBlock, time) == 10,
              "link block fields");
static_assert(sizeof(SshLoginInfo) == 315, "type 0");
static_assert(offsetof(SshLoginInfo, connection) == 19 && offsetof(SshLoginInfo, x11Session) == 37 &&
                  offsetof(SshLoginInfo, pid) == 55 && offsetof(SshLoginInfo, user) == 59,
              "type 0 fields");
static_assert(sizeof(SshLoginRecord) == 281, "type 1");
static_assert(offsetof(SshLoginRecord, user) == 20, "type 1 user");
static_assert(sizeof(X11LoginRecord) == 55, "type 9");
static_assert(offsetof(X11LoginRecord, pid) == 19 && offsetof(X11LoginRecord, user) == 23, "type 9 fields");
static_assert(sizeof(LocalLoginRecord) == 45, "type 12");
static_assert(offsetof(LocalLoginRecord, user) == 13, "type 12 user");
static_assert(sizeof(LinkRecord) == 19, "types 4, 5, 16");
static_assert(sizeof(X11LogoutRecord) == 27, "type 11");
static_assert(sizeof(LocalLogoutRecord) == 53, "type 15");
static_assert(offsetof(LocalLogoutRecord, endTime) == 13 && offsetof(LocalLogoutRecord, user) == 21,
              "type 15 fields");
static_assert(sizeof(SshFailureRecord) == 275, "type 22");
static_assert(offsetof(SshFailureRecord, hostIp) == 7 && offsetof(SshFailureRecord, account) == 19,
              "type 22 fields");
static_assert(sizeof(X11FailureRecord) == 51, "type 25");
static_assert(offsetof(X11FailureRecord, account) == 19, "type 25 account");
static_assert(sizeof(LocalFailureRecord) == 45, "type 24");
static_assert(sizeof(LocalActivityRecord) == 13, "type 19");

// The link of a session as the records carry it: addresses already numbers.
struct LinkAddr {
    uint32_t srcIp = 0;
    uint16_t srcPort = 0;
    uint32_t dstIp = 0;
};

// Copies the UTF-8 bytes of a name into an N-byte field when they number at
// most N - 1; a longer name leaves the field all zero. Every record type goes
// through this one rule, so every name field ends in at least one zero byte.
// Returns false when the name did not fit.
bool putName(char *field, size_t size, const QString &name);

template <size_t N> inline bool putName(char (&field)[N], const QString &name)
{
    return putName(field, N, name);
}

inline LinkBlock linkBlock(const LinkAddr &link, int64_t time)
{
    LinkBlock b;
    b.srcIp = link.srcIp;
    b.srcPort = link.srcPort;
    b.dstIp = link.dstIp;
    b.time = time;
    return b;
}

template <typename T> inline QByteArray toBytes(const T &record)
{
    return QByteArray(reinterpret_cast<const char *>(&record), int(sizeof(T)));
}

// Builders, one per record type. Each returns the record at its exact size.
QByteArray sshConnection(const LinkAddr &link, int64_t sessionTime, int32_t pid, const QString &user);
QByteArray sshLogin(const LinkAddr &link, int64_t sessionTime, const QString &user);
QByteArray x11Login(const LinkAddr &link, int64_t sessionTime, int32_t pid, const QString &user);
QByteArray localLogin(uint32_t hostIp, int64_t sessionTime, const QString &user);
QByteArray sshLogout(const LinkAddr &link, int64_t sessionTime);
QByteArray x11Logout(const LinkAddr &link, int64_t sessionTime, int64_t logoutTime);
QByteArray localLogout(uint32_t hostIp, int64_t startTime, int64_t endTime, const QString &user);
QByteArray sshFailure(uint32_t peerIp, uint32_t hostIp, int64_t now, const QString &account);
QByteArray x11Failure(uint32_t displayIp, uint32_t hostIp, int64_t now, const QString &account);
QByteArray localFailure(uint32_t hostIp, int64_t now, const QString &user);
// Types 5 (SSH) and 16 (remote X11).
QByteArray linkActivity(uint8_t type, const LinkAddr &link, int64_t sessionTime);
QByteArray localActivity(uint32_t hostIp, int64_t sessionTime);

// The port of a remote X11 display, recorded in failed remote X11 log-ins.
constexpr uint16_t kX11DisplayPort = 6000;

} // namespace loginrecord
