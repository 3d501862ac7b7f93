#pragma once
// The host's inventory: each operation reads one item afresh (processors,
// memory, disks, network cards, removable media, serial and parallel ports,
// operating system) and returns it as one complete inventory record of
// category 3, ready to send:
//
//   <5> yyyy-MM-dd hh:mm:ss FIRST-IPv4#hostname SVR 3 CODE PAYLOAD
//
// Nothing is kept between calls. The tools are found on PATH (lscpu, free,
// lsblk, ls, cat, uname, mii-tool), so tests put fakes first on it; the
// os-release and /proc/net/dev paths of the host probes are settable there.
#include <QMutex>
#include <QString>
#include <atomic>

class SysInfo
{
public:
    // The process-wide instance, created on the first call from any thread;
    // never null, never destroyed.
    static SysInfo *getInstance();

    QString getCpuInfo();              // 1: logical processors, clock in GHz, L2 cache
    QString getMemInfo();              // 2: memory and swap totals in GiB
    QString getDiskCapInfo();          // 3: capacity of the non-removable disks in whole GiB
    QString getNetworkCardInfo();      // 4: card count, then name and speed code of each
    QString getDiskConfigInfo();       // 5: number of non-removable and of removable disks
    QString getRemovableMediaInfo();   // 6: removable disk count, then the capacity of each
    QString getNumberOfSerialPorts();  // 7: serial ports
    QString getNumberOfParallelPorts(); // 8: parallel ports (offered, never sent)
    QString getOSVersionInfo();        // 10: type code, version, kernel release

    // Sum of the SIZE column (bytes) of the lines of "lsblk -db" output whose
    // RM column is 0, in whole GiB; empty when the output has no lines.
    static QString fixedDiskGiB(const QString &lsblkBytesOutput);

    // Time limit of the lsblk run of getDiskCapInfo, in seconds.
    static constexpr int kToolTimeoutSec = 60;

private:
    SysInfo();
    ~SysInfo();
    SysInfo(const SysInfo &) = delete;
    SysInfo &operator=(const SysInfo &) = delete;

    static std::atomic<SysInfo *> instance;
    static QMutex instanceMutex;
};
