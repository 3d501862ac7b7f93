/*
 * Implements the daemon's start-up steps: command-line parsing, the first configuration load,
 * loading the key files into Security, the reload on request, and wording Security's failure
 * codes. Every step logs its own reason and returns a flag instead of exiting, so the caller
 * decides whether to stop.
 */
#include "daemon/daemonstartup.h"

#include "share/log.h"
#include "share/security.h"
#include "share/setting.h"

#include <cstdio>

namespace {

void logMode(Setting *setting)
{
    LOG_I("运行模式: %s\n", setting->getMode() == NetType_I ? "NetType_I" : "NetType_II");
}

// Security opens what it is given with a blocking read: a FIFO or a device
// there would stall the start. Only a readable, non-empty regular file goes on.
bool keyFileReadable(const QString &path, const char *what)
{
    // An empty problem text means the file may be read.
    const QString problem = Setting::fileProblem(path, false);
    if (problem.isEmpty())
        return true;
    LOG_E("加载%s %s 失败: %s\n", what, qUtf8Printable(path), qUtf8Printable(problem));
    return false;
}

} // namespace

// Scanning starts at 1 to skip the program name. A value option consumes the next argument, and a
// repeated option keeps its last value. The first unknown argument, or an option with no value
// after it, prints the usage and stops the scan.
DaemonOptions parseDaemonOptions(const QStringList &args)
{
    DaemonOptions o;
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args.at(i);
        if (a == QLatin1String("--encrypted")) {
            o.encrypted = true;
        } else if (a == QLatin1String("--cert") && i + 1 < args.size()) {
            o.cert = args.at(++i);
        } else if (a == QLatin1String("--pkcs12") && i + 1 < args.size()) {
            o.pkcs12 = args.at(++i);
        } else {
            std::fprintf(stderr, "usage: ovak-daemon [--encrypted] [--cert FILE] [--pkcs12 FILE]\n"
                                 "  the container's password is read from OVAK_PKCS12_PASSWORD\n");
            o.ok = false;
            break;
        }
    }
    return o;
}

bool loadStartupConfiguration(Setting *setting, bool encrypted)
{
    // check() runs before fileProblem, so a missing file is reported by check() alone.
    if (!setting->check())
        return false; // check() names the missing file
    // The encrypted form is judged when it is decrypted.
    const QString problem = Setting::fileProblem(setting->getCfgFile(), !encrypted);
    if (!problem.isEmpty()) {
        LOG_E("加载配置文件INI_FILE : %s 失败: %s\n", qUtf8Printable(setting->getCfgFile()), qUtf8Printable(problem));
        return false;
    }
    // The file is read in the form the command line asked for.
    if (!setting->reload(encrypted))
        return false; // reload says why
    logMode(setting);
    return true;
}

QString keyFileError(int code, bool container)
{
    // Codes from -1 to -4 mean different things for the container and the certificate. -5 is known
    // only for the container, so setCert returning -5 gives "未知错误(-5)".
    switch (code) {
    case -1:
        return QStringLiteral("文件不存在");
    case -2:
        return QStringLiteral("无法读取文件");
    case -3:
        return container ? QStringLiteral("不是DER格式的PKCS#12文件") : QStringLiteral("不是PEM格式的X.509证书");
    case -4:
        return container ? QStringLiteral("密码错误或文件已损坏") : QStringLiteral("证书的公钥不是SM2密钥");
    case -5:
        if (container)
            return QStringLiteral("私钥不是SM2密钥");
        break;
    default:
        break;
    }
    return QStringLiteral("未知错误(%1)").arg(code);
}

bool loadKeyFiles(const DaemonOptions &o)
{
    Security *sec = Security::getInstance();
    // An empty option skips its file, so with neither given the function returns true.
    if (!o.pkcs12.isEmpty()) {
        if (!keyFileReadable(o.pkcs12, "签名证书"))
            return false;
        // When the variable is unset the password is an empty string.
        const int rc = sec->setPKCS12(o.pkcs12, qEnvironmentVariable("OVAK_PKCS12_PASSWORD"));
        if (rc != 0) {
            LOG_E("加载签名证书 %s 失败: %s\n", qUtf8Printable(o.pkcs12), qUtf8Printable(keyFileError(rc, true)));
            return false;
        }
        LOG_I("加载签名证书 %s 成功\n", qUtf8Printable(o.pkcs12));
    }
    if (!o.cert.isEmpty()) {
        if (!keyFileReadable(o.cert, "验证证书"))
            return false;
        const int rc = sec->setCert(o.cert);
        if (rc != 0) {
            LOG_E("加载验证证书 %s 失败: %s\n", qUtf8Printable(o.cert), qUtf8Printable(keyFileError(rc, false)));
            return false;
        }
        LOG_I("加载验证证书 %s 成功\n", qUtf8Printable(o.cert));
    }
    return true;
}

void reloadConfiguration(Setting *setting)
{
    // The reload keeps the encryption mode already recorded, so it never switches between plain
    // and cipher text.
    if (setting->reload(setting->isEncrypted()))
        LOG_I("重载服务 成功\n");
    else
        LOG_E("重载服务 失败: 继续使用当前配置\n");
    // Logged on success and failure alike, showing the mode now in effect.
    logMode(setting);
}
