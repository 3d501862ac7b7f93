#pragma once
// Host probes: board temperatures, operating-system type, removable media,
// the local address of the link on port 8800, network cards and the current
// user. Items are numbered from 1; a number out of range gives "".
#include <QString>

int getNumberOfMainBoardDetectionPoint();
QString getTempOfBoardDetectionPoint(int n);
QString getTempOfBoard();

// "1" (Merov), "0" (Linx) or "2" (anything else), from the NAME line of os-release.
QString getTypeOfOs();

int getNumberOfRemovableMedia();
QString getCapOfRemovableMedia(int n);  // whole GiB, rounded down
QString getInfoOfRemovableMedia();

// Local address of the last established connection on port 8800; "127.0.0.1" when none.
QString getHostName();

int getNumberOfNetworkCard();
QString getNameOfNetworkCard(int n);
QString getSpeedOfNetworkCard(int n);  // "0".."5"
QString getInfoOfNetworkCard();

QString getCurUser();

// Files read by the probes, settable for tests.
void setOsReleasePath(const QString &path);  // "/etc/os-release"
QString osReleasePath();
void setProcNetDevPath(const QString &path);  // "/proc/net/dev"
QString procNetDevPath();
