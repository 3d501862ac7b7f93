#pragma once
// The daemon's start-up steps, each a small function that says what failed
// in words and tells the caller whether the daemon may go on.
#include <QString>
#include <QStringList>

class Setting;

struct DaemonOptions
{
    bool encrypted = false; // the configuration file is SM4 cipher text
    QString cert;           // verification certificate (PEM)
    QString pkcs12;         // signing container (DER PKCS#12)
    bool ok = true;         // false: unknown option or a missing value (usage printed)
};

// ovak-daemon [--encrypted] [--cert FILE] [--pkcs12 FILE]
DaemonOptions parseDaemonOptions(const QStringList &args);

// Loads the configuration once, before anything reads it. False when it is
// missing or cannot be read as asked; the reason, naming the file, is logged.
bool loadStartupConfiguration(Setting *setting, bool encrypted);

// Gives Security the key files named on the command line, the container
// first (it also sets the verifying key, which a separate certificate then
// replaces). False when one cannot be loaded; which file and why is logged.
// The container's password comes from OVAK_PKCS12_PASSWORD.
bool loadKeyFiles(const DaemonOptions &options);

// The reload a SIGUSR1 asks for: a configuration that cannot be read keeps
// the one running, and the log says so.
void reloadConfiguration(Setting *setting);

// What a load failure code of Security::setCert (container false) or
// Security::setPKCS12 (container true) means, in words.
QString keyFileError(int code, bool container);
